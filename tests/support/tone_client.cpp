// ravlyn_test_tone: a JACK client with two output ports, out_l and out_r,
// playing phase-continuous sines. Usage: ravlyn_test_tone NAME LEFT_HZ RIGHT_HZ AMPLITUDE
// Prints "tone ready" once active; runs until SIGTERM/SIGINT or server shutdown.
#include <jack/jack.h>
#include <signal.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace {

struct Tone {
    jack_port_t *port = nullptr;
    double step = 0;   // radians per frame
    double phase = 0;  // touched only by the process thread
};

Tone tones[2];
float amplitude = 0.5f;
std::atomic<bool> serverGone{false};

// JACK's real-time thread: arithmetic only, nothing that can wait.
int process(jack_nframes_t nframes, void *) {
    for (Tone &t : tones) {
        auto *out = static_cast<jack_default_audio_sample_t *>(jack_port_get_buffer(t.port, nframes));
        for (jack_nframes_t i = 0; i < nframes; ++i) {
            out[i] = amplitude * static_cast<float>(std::sin(t.phase));
            t.phase += t.step;
        }
        t.phase = std::fmod(t.phase, 2.0 * M_PI);
    }
    return 0;
}

// Runs like a signal handler: only raises the flag.
void onShutdown(void *) { serverGone = true; }

}  // namespace

int main(int argc, char **argv) {
    if (argc != 5) {
        fprintf(stderr, "usage: %s NAME LEFT_HZ RIGHT_HZ AMPLITUDE\n", argv[0]);
        return 2;
    }
    // Signals are taken by sigwait below, never by a handler.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    jack_status_t status;
    jack_client_t *client = jack_client_open(argv[1], static_cast<jack_options_t>(JackNoStartServer | JackUseExactName), &status);
    if (!client) {
        fprintf(stderr, "tone: cannot connect to the JACK server (status 0x%x)\n", static_cast<unsigned>(status));
        return 1;
    }
    double rate = jack_get_sample_rate(client);
    amplitude = static_cast<float>(atof(argv[4]));
    const char *names[2] = {"out_l", "out_r"};
    for (int i = 0; i < 2; ++i) {
        tones[i].step = 2.0 * M_PI * atof(argv[2 + i]) / rate;
        tones[i].port = jack_port_register(client, names[i], JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput, 0);
        if (!tones[i].port) {
            fprintf(stderr, "tone: cannot register %s\n", names[i]);
            jack_client_close(client);
            return 1;
        }
    }
    jack_set_process_callback(client, process, nullptr);
    jack_on_shutdown(client, onShutdown, nullptr);
    if (jack_activate(client) != 0) {
        fprintf(stderr, "tone: cannot activate\n");
        jack_client_close(client);
        return 1;
    }
    printf("tone ready %s:out_l %s:out_r\n", jack_get_client_name(client), jack_get_client_name(client));
    fflush(stdout);

    struct timespec tick = {0, 100 * 1000 * 1000};
    while (!serverGone) {
        if (sigtimedwait(&stopSignals, nullptr, &tick) > 0) break;
    }
    if (!serverGone) {
        jack_deactivate(client);
        jack_client_close(client);
    }
    return 0;
}
