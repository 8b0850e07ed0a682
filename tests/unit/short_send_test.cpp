// A send on the source socket that the send time-out cuts short: the server
// took part of the data and then nothing for the whole time-out. The audio
// path takes that as a lost connection. Taken as a success, the stream would
// go on with a hole where the rest of the data was, and a server that stopped
// reading would be given up only at the next send's time-out.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "test_record.h"
#include "harness.h"
#include "ravlyn.h"

using namespace rtest;

namespace {

// A loopback connection whose server end has a tiny receive buffer and small
// segments, so the client's buffers fill after a few blocks, and whose client
// end gives a send up after 100 ms. The server reads nothing until told to,
// then everything.
struct StallingLink {
    StallingLink() {
        int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int small = 4096, segment = 536;
        setsockopt(listener, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        setsockopt(listener, IPPROTO_TCP, TCP_MAXSEG, &segment, sizeof segment);
        struct sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (bind(listener, (struct sockaddr *)&a, len) == 0 && listen(listener, 1) == 0 &&
            getsockname(listener, (struct sockaddr *)&a, &len) == 0) {
            client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (connect(client, (struct sockaddr *)&a, len) == 0) server = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            struct timeval timeout = {0, 100000};
            setsockopt(client, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
        }
        close(listener);
        reader = std::thread([this] {
            char bytes[16384];
            while (!stop) {
                if (!reading) {
                    sleepSeconds(0.01);
                    continue;
                }
                if (recv(server, bytes, sizeof bytes, MSG_DONTWAIT) == 0) break;
                sleepSeconds(0.001);
            }
        });
    }
    ~StallingLink() {
        stop = true;
        reader.join();
        if (server >= 0) close(server);
        if (client >= 0) close(client);
    }
    int client = -1, server = -1;  // the record sends on a copy of the client end
    std::atomic<bool> reading{false}, stop{false};
    std::thread reader;
};

struct Codec {
    const char *what;
    bool ogg;
};

}  // namespace

TEST(ShortSend, ASendCutShortByTheTimeOutEndsTheConnection) {
    const Codec codecs[] = {{"MP3", false}, {"OggVorbis", true}};
    for (const Codec &codec : codecs) {
        SCOPED_TRACE(codec.what);
        StallingLink link;
        ASSERT_GE(link.server, 0);
        TestRecord r;
        if (codec.ogg)
            r.ogg(link.client, 44100, 2, "10");
        else
            r.mp3(link.client, 44100, 2, 320);
        ASSERT_EQ(initializeencoder(r.g), 1);
        r.g->isConnected = 1;
        // Encoding runs far faster than real time, so the buffers fill within
        // moments; the first block that waits out the time-out is the one
        // whose send came back short (or failed).
        long frame = 0;
        bool waited = false;
        double deadline = monotonicSeconds() + 20;
        while (!waited && r.g->isConnected && monotonicSeconds() < deadline) {
            std::vector<float> in = toneBlock(2048, 2, 44100, frame, 440, 660);
            frame += 2048;
            double before = monotonicSeconds();
            handle_output(r.g, in.data(), 2048, 2, 44100);
            waited = monotonicSeconds() - before >= 0.09;
        }
        ASSERT_TRUE(waited) << "the buffers never filled";
        // The server reads again: a connection still up would now carry on
        // with a hole in its stream.
        link.reading = true;
        for (int b = 0; b < 20 && r.g->isConnected; b++) {
            std::vector<float> in = toneBlock(2048, 2, 44100, frame, 440, 660);
            frame += 2048;
            handle_output(r.g, in.data(), 2048, 2, 44100);
        }
        EXPECT_EQ(r.g->isConnected, 0);
        EXPECT_EQ(r.g->reconnectPending, 1);
    }
}
