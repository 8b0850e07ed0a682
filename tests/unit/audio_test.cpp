// The audio path: dropped blocks, the level meter, the channel rules, rate
// conversion of every frame, the WAV archive's samples, MP3 output, and the
// Ogg chain of a real connection with its song changes and archive.
#include <gtest/gtest.h>

#include <math.h>

#include "audio_internal.h"
#include "test_record.h"
#include "harness.h"
#include "ogg_archive.h"
#include "ogg_chain.h"
#include "ravlyn.h"

using namespace rtest;

namespace {

// Lives for the whole test program, so readings from one test stay visible to the next. Each test
// that installs captureLevels clears the list first.
std::vector<std::pair<int, int>> &levels() {
    static std::vector<std::pair<int, int>> seen;
    return seen;
}
void captureLevels(int left, int right) { levels().emplace_back(left, right); }

// The block is interleaved stereo whatever the amplitudes. The sign flips every 16 frames: 0 to 15
// are positive, 16 to 31 negative. Each channel's mean is therefore zero over 2048 frames while
// its mean absolute value equals its amplitude, which is what the meter test relies on.
std::vector<float> squareBlock(int frames, float leftAmplitude, float rightAmplitude) {
    std::vector<float> block((size_t)frames * 2);
    for (int i = 0; i < frames; i++) {
        float sign = (i / 16) % 2 ? -1.0f : 1.0f;
        block[2 * i] = sign * leftAmplitude;
        block[2 * i + 1] = sign * rightAmplitude;
    }
    return block;
}

// Least-squares fit of a·sin + b·cos + c at a known frequency over a range of
// one channel; the residual against the fit is noise plus distortion.
struct SineFit {
    // Amplitude is the sine's peak, not its RMS; phase is in radians as atan2 gives it.
    double amplitude = 0, phase = 0, residualRms = 0;
    // Dividing the peak by sqrt(2) gives the sine's RMS, so the ratio compares RMS with RMS. With
    // a peak of 0.5 the sine's RMS is about 0.354, and a result below -90 dB means a residual RMS
    // under about 0.000011.
    double thdPlusNoiseDb() const { return 20 * log10(residualRms / (amplitude / sqrt(2.0))); }
};

// The input must be interleaved stereo, because sample n of a channel is read at 2 * n + channel.
// The range from first to first + count must lie inside the buffer, and it should span many cycles
// of hz so that the three basis functions stay independent.
SineFit fitSine(const std::vector<float> &interleaved, int channel, double rate, double hz, size_t first,
                size_t count) {
    // s collects the products of the basis functions with each other and v their products with the
    // signal. Solving s·c = v gives the coefficients with the smallest squared error.
    double s[3][3] = {{0}}, v[3] = {0};
    for (size_t n = first; n < first + count; n++) {
        // The angle counts from frame 0 of the buffer, not from first. Phases fitted over
        // different ranges thus share one time origin, and measuredFrequency can subtract them
        // directly.
        double w = 2 * M_PI * hz * (double)n / rate;
        double basis[3] = {sin(w), cos(w), 1.0};
        double x = interleaved[2 * n + channel];
        for (int i = 0; i < 3; i++) {
            v[i] += basis[i] * x;
            for (int j = 0; j < 3; j++) s[i][j] += basis[i] * basis[j];
        }
    }
    // Gaussian elimination on the 3×3 normal equations.
    for (int i = 0; i < 3; i++) {
        // No row swaps are made. The matrix is a sum of outer products, so its pivots are positive
        // as long as the range is long enough; an empty range would divide zero by zero.
        for (int k = i + 1; k < 3; k++) {
            // The factor is taken before the inner loop overwrites s[k][i], the very element it is
            // computed from.
            double f = s[k][i] / s[i][i];
            for (int j = i; j < 3; j++) s[k][j] -= f * s[i][j];
            v[k] -= f * v[i];
        }
    }
    double c[3];
    // Back substitution runs from the last row up, because each row needs the coefficients to its
    // right already solved.
    for (int i = 2; i >= 0; i--) {
        double sum = v[i];
        for (int j = i + 1; j < 3; j++) sum -= s[i][j] * c[j];
        c[i] = sum / s[i][i];
    }
    SineFit fit;
    // a·sin(w) + b·cos(w) equals A·sin(w + p) with A = hypot(a, b) and p = atan2(b, a). For a =
    // 0.3 and b = 0.4 the amplitude is 0.5.
    fit.amplitude = hypot(c[0], c[1]);
    fit.phase = atan2(c[1], c[0]);
    double energy = 0;
    for (size_t n = first; n < first + count; n++) {
        double w = 2 * M_PI * hz * (double)n / rate;
        // The constant term is subtracted together with the sine, so a DC offset does not count as
        // noise. Everything else, harmonics and clicks included, stays in the residual.
        double e = interleaved[2 * n + channel] - (c[0] * sin(w) + c[1] * cos(w) + c[2]);
        energy += e * e;
    }
    fit.residualRms = sqrt(energy / (double)count);
    return fit;
}

// Frequency from the phase drift between the two halves of a range.
double measuredFrequency(const std::vector<float> &interleaved, int channel, double rate, double hz, size_t first,
                         size_t count) {
    size_t half = count / 2;
    SineFit a = fitSine(interleaved, channel, rate, hz, first, half);
    SineFit b = fitSine(interleaved, channel, rate, hz, first + half, half);
    // Phases wrap at 2π, and remainder folds the difference into -π to π so that a wrap does not
    // look like a large drift. The answer is unambiguous only while the true tone lies within half
    // a cycle of hz over half the range: about 0.23 Hz for halves of 94000 frames at 44100.
    double drift = remainder(b.phase - a.phase, 2 * M_PI);
    // An error of d Hz turns the phase by 2π·d·T over the T seconds between the two halves. A
    // drift of 0.01 radians over 2 seconds therefore means about 0.0008 Hz.
    return hz + drift / (2 * M_PI * ((double)half / rate));
}

}  // namespace

TEST(HandleOutput, DropsEveryBlockWhileNotConnected) {
    TempDir dir;
    SocketSink sink;
    TestRecord r;
    r.ogg(sink.serverFd());
    ASSERT_EQ(initializeencoder(r.g), 1);
    sink.finish();
    size_t headerBytes = sink.bytes().size();
    // The WAV archive and the meter are both armed on purpose, so a block that slipped past the
    // connection check would leave a trace in at least one of them.
    r.g->saveAsWAV = 1;
    std::string wav = dir.file("capture.wav");
    r.g->saveFile = fopen(wav.c_str(), "wb");
    r.g->vuCallback = captureLevels;
    levels().clear();
    std::vector<float> block = squareBlock(2048, 1, 1);
    // A dropped block still returns 1: being disconnected is no error to the caller. A null record
    // gets the same answer.
    EXPECT_EQ(handle_output(r.g, block.data(), 2048, 2, 44100), 1);
    EXPECT_EQ(handle_output(nullptr, block.data(), 2048, 2, 44100), 1);
    // stdio may hold written samples in its buffer, and the file would then look empty even if the
    // block had been archived.
    fflush(r.g->saveFile);
    EXPECT_EQ(readFile(wav), "") << "not even the WAV archive gets the block";
    EXPECT_TRUE(levels().empty());
    EXPECT_EQ(sink.bytes().size(), headerBytes);
}

TEST(LevelMeter, MeanAbsoluteLevelsOnAHalvedSixteenBitScale) {
    struct Case {
        const char *name;
        float left, right;
        int channels;
        int expectLeft, expectRight;
    };
    // The expected numbers are the mean absolute level times 32767, halved and truncated: 1.0
    // gives 16383.5 and so 16383, 0.5 gives 8191.75 and so 8191. The sign does not matter, as the
    // -0.5 channel shows.
    const Case cases[] = {
        {"full-scale square wave", 1.0f, 1.0f, 2, 16383, 16383},
        {"half scale", 0.5f, -0.5f, 2, 8191, 8191},
        {"beyond full scale is clipped", 3.0f, -40.0f, 2, 16383, 16383},
        {"left only", 1.0f, 0.0f, 2, 16383, 0},
        {"one capture channel feeds both", 1.0f, 0.0f, 1, 16383, 16383},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TestRecord r;
        r.g->currentSamplerate = 44100;
        r.g->currentChannels = 2;
        // Setting the flag by hand lets handle_output take the block without a server; no encoder
        // is started in this test.
        r.g->isConnected = 1;
        r.g->vuCallback = captureLevels;
        levels().clear();
        std::vector<float> block = squareBlock(2048, c.left, c.right);
        if (c.channels == 1) {
            // Packs the left channel into the front of the same buffer. This works in place
            // because the read index 2 * i is never behind the write index i; the second half is
            // left over and not passed as frames.
            for (int i = 0; i < 2048; i++) block[i] = block[2 * i];
        }
        EXPECT_EQ(handle_output(r.g, block.data(), 2048, c.channels, 44100), 1);
        // One block makes exactly one meter reading, not one per channel or per chunk.
        ASSERT_EQ(levels().size(), 1u);
        EXPECT_EQ(levels()[0], std::make_pair(c.expectLeft, c.expectRight));
    }
}

TEST(ConvertBlock, ChannelRules) {
    struct Case {
        const char *name;
        int inChannels, outChannels;
    };
    const Case cases[] = {{"one channel into stereo", 1, 2}, {"stereo into mono", 2, 1}, {"stereo", 2, 2},
                          {"one channel into mono", 1, 1}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TestRecord r;
        r.g->currentSamplerate = 44100;
        r.g->currentChannels = c.outChannels;
        // The channels carry different tones, so a swap or a copy of the wrong side would break
        // the exact comparison below.
        std::vector<float> in = toneBlock(2048, c.inChannels, 44100, 0, 440, 660);
        float *out = nullptr;
        // The return value counts frames, not floats. The output is interleaved stereo even when
        // the target has one channel, in which case both sides hold the same mix.
        ASSERT_EQ(convertBlock(r.g, in.data(), 2048, c.inChannels, 44100, &out), 2048);
        for (int i = 0; i < 2048; i++) {
            float left, right;
            if (c.inChannels == 1) {
                left = right = in[i];
            } else if (c.outChannels == 1) {
                // Exact equality is fair here: swapping the two addends does not change a float
                // sum, and halving it is exact at these levels.
                left = right = (in[2 * i + 1] + in[2 * i]) * 0.5f;
            } else {
                left = in[2 * i];
                right = in[2 * i + 1];
            }
            ASSERT_EQ(out[2 * i], left) << i;
            ASSERT_EQ(out[2 * i + 1], right) << i;
        }
        // convertBlock allocates the output and the caller owns it, so each successful call needs
        // its own free.
        free(out);
        EXPECT_EQ(r.g->resamplerInitialized, 0) << "equal rates need no resampler";
    }
}

// Every frame of every block goes into the resampler: after the filter's
// start-up delay the output holds exactly the frames the rate ratio gives,
// and a tone keeps its level, its purity and its pitch. Even one frame
// dropped per block would show as distortion and a tone a little sharp.
TEST(ConvertBlock, ResamplingKeepsEveryFrame) {
    struct Case {
        int inRate, outRate;
    };
    const Case cases[] = {{48000, 44100}, {44100, 48000}};
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.inRate) + " -> " + std::to_string(c.outRate));
        TestRecord r;
        r.g->currentSamplerate = c.outRate;
        r.g->currentChannels = 2;
        std::vector<float> output;
        long firstBlockFrames = 0;
        const int blocks = 100;
        for (int b = 0; b < blocks; b++) {
            // The start offset advances by 2048 per block, which keeps the tone's phase continuous
            // across block borders. A restart at zero would put a jump in the input and spoil the
            // purity check.
            std::vector<float> in = toneBlock(2048, 2, c.inRate, (long)b * 2048, 1000, 1000, 0.5);
            float *out = nullptr;
            int produced = convertBlock(r.g, in.data(), 2048, 2, c.inRate, &out);
            ASSERT_GE(produced, 0);
            output.insert(output.end(), out, out + 2 * produced);
            free(out);
            if (b == 0) firstBlockFrames = produced;
        }
        long total = (long)(output.size() / 2);
        // The first block is left out because the filter's delay shortens it. For 48000 to 44100
        // each later block is worth 1881.6 frames, so 99 of them give 186278.4; the tolerance of
        // one frame covers the fraction that a whole count cannot show.
        double expectedAfterFirst = (blocks - 1) * 2048.0 * c.outRate / c.inRate;
        EXPECT_NEAR((double)(total - firstBlockFrames), expectedAfterFirst, 1.0) << "no frame is lost";
        // At 48000 to 44100 a full block rounds to 1882 frames, so the first one must yield
        // between 1838 and 1882.
        long shortfall = lround(2048.0 * c.outRate / c.inRate) - firstBlockFrames;
        EXPECT_GE(shortfall, 0);
        EXPECT_LT(shortfall, 45) << "the first block is short only by the filter's delay";

        size_t skip = 256;  // the filter's start from empty history
        size_t count = (size_t)total - skip;
        for (int channel = 0; channel < 2; channel++) {
            SineFit fit = fitSine(output, channel, c.outRate, 1000, skip, count);
            EXPECT_NEAR(fit.amplitude, 0.5, 0.005);
            EXPECT_LT(fit.thdPlusNoiseDb(), -90.0);
            // Losing one input frame in each 2048 would raise the 1000 Hz tone to about 1000.49
            // Hz, hundreds of times the tolerance.
            EXPECT_NEAR(measuredFrequency(output, channel, c.outRate, 1000, skip, count), 1000.0, 0.001);
        }
    }
}

TEST(ConvertBlock, ResamplerLivesUntilTheCaptureRateChanges) {
    TestRecord r;
    r.g->currentSamplerate = 44100;
    r.g->currentChannels = 2;
    std::vector<float> in = toneBlock(2048, 2, 48000, 0, 1000, 1000);
    float *out = nullptr;
    // The same input is fed to each call, since this test looks only at frame counts and resampler
    // state, not at the sound.
    int first = convertBlock(r.g, in.data(), 2048, 2, 48000, &out);
    free(out);
    ASSERT_EQ(r.g->resamplerInitialized, 1);
    const float *table = r.g->resampler.table;
    int steady = convertBlock(r.g, in.data(), 2048, 2, 48000, &out);
    free(out);
    EXPECT_EQ(r.g->resampler.table, table) << "later blocks reuse the resampler";
    // The second block comes out longer because the filter already holds history from the first.
    EXPECT_GT(steady, first);

    // A new capture rate starts a new resampler with empty history.
    int changed = convertBlock(r.g, in.data(), 2048, 2, 32000, &out);
    free(out);
    // 32000 to 44100 is 320 to 441 in lowest terms. Cross-multiplying makes the check hold whether
    // the fields keep the full rates or the reduced ratio.
    EXPECT_EQ(r.g->resampler.infreq * 441u, r.g->resampler.outfreq * 320u);
    // 2048 frames are worth 2822.4 at this ratio. Fewer than 2822 shows that the new filter began
    // without history, like the very first block.
    EXPECT_LT(changed, lround(2048.0 * 44100 / 32000));

    EXPECT_EQ(resetResampler(r.g), 1);
    EXPECT_EQ(r.g->resamplerInitialized, 0);
}

TEST(ConvertBlock, ABlockIsDroppedWhenTheResamplerCannotStart) {
    SocketSink sink;
    TestRecord r;
    r.ogg(sink.serverFd());
    ASSERT_EQ(initializeencoder(r.g), 1);
    r.g->isConnected = 1;
    r.g->vuCallback = captureLevels;
    levels().clear();
    std::vector<float> in = toneBlock(2048, 2, 48000, 0, 1000, 1000);
    float *out = nullptr;
    // A negative capture rate forces the start-up failure. Callers see -1 and an untouched null
    // output, so there is nothing to free.
    EXPECT_EQ(convertBlock(r.g, in.data(), 2048, 2, -48000, &out), -1);
    EXPECT_EQ(out, nullptr);
    // handle_output treats the failed conversion as a dropped block and still returns 1. The meter
    // stays silent, which shows that the block went no further.
    EXPECT_EQ(handle_output(r.g, in.data(), 2048, 2, -48000), 1);
    EXPECT_TRUE(levels().empty()) << "nothing reaches the encoder at the wrong rate";
    EXPECT_NE(r.log().find("Error initializing resampler"), std::string::npos);
}

// The song change of an Ogg stream keeps rate conversion going, so the
// audio runs on across the new logical stream without a lost frame.
TEST(ConvertBlock, OggSongChangeKeepsTheResamplerHistory) {
    SocketSink sink;
    TestRecord r;
    r.ogg(sink.serverFd(), 44100);
    ASSERT_EQ(initializeencoder(r.g), 1);
    r.g->isConnected = 1;
    std::vector<float> output;
    for (int b = 0; b < 40; b++) {
        // The metadata call falls between two blocks of one continuous tone. If it reset the
        // resampler, the output would break near frame 37632, which is 20 blocks of 1881.6 frames
        // and well inside the fitted range.
        if (b == 20) icecast2SendMetadata(r.g);
        std::vector<float> in = toneBlock(2048, 2, 48000, (long)b * 2048, 1000, 1000, 0.5);
        float *out = nullptr;
        int produced = convertBlock(r.g, in.data(), 2048, 2, 48000, &out);
        ASSERT_GE(produced, 0);
        output.insert(output.end(), out, out + 2 * produced);
        free(out);
    }
    size_t skip = 256, count = output.size() / 2 - skip;
    SineFit fit = fitSine(output, 0, 44100, 1000, skip, count);
    EXPECT_LT(fit.thdPlusNoiseDb(), -90.0);
}

TEST(WavArchive, SamplesAreClippedAndOneChannelGoesOnBoth) {
    struct Case {
        const char *name;
        int channels;
        std::vector<float> in;
        std::vector<int16_t> expected;
    };
    const float nan = NAN;
    // Samples scale by 32767 and truncate toward zero: 0.5 becomes 16383 and 0.25 becomes 8191.
    // Negative full scale is -32767, so -32768 never appears in these expectations.
    const Case cases[] = {
        {"stereo", 2, {0.5f, -0.5f, 1.0f, -1.0f}, {16383, -16383, 32767, -32767}},
        {"beyond full scale", 2, {2.0f, -2.0f, 1e30f, -1e30f}, {32767, -32767, 32767, -32767}},
        {"not a number is silence", 2, {nan, 0.25f}, {0, 8191}},
        {"one channel", 1, {0.25f, -1.5f, 0.0f}, {8191, 8191, -32767, -32767, 0, 0}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        TestRecord r;
        r.g->currentSamplerate = 44100;
        r.g->currentChannels = 2;
        r.g->isConnected = 1;
        r.g->saveAsWAV = 1;
        r.g->saveDirectoryFlag = 1;
        textCopy(r.g->saveDirectory, dir.path.c_str());
        textCopy(r.g->serverDescription, "wav");
        ASSERT_EQ(openArchiveFile(r.g), 1);
        int frames = (int)c.in.size() / c.channels;
        // The cases are const, and handle_output is handed a writable buffer, so it works on a
        // copy.
        std::vector<float> in = c.in;
        EXPECT_EQ(handle_output(r.g, in.data(), frames, c.channels, 44100), 1);
        // The file is closed before it is read back, so that buffered samples and the finished
        // header are on disk.
        closeArchiveFile(r.g);
        std::vector<std::string> files = listDir(dir.path);
        ASSERT_EQ(files.size(), 1u);
        std::string bytes = readFile(dir.file(files[0]));
        // A 44-byte header comes before the 16-bit samples. The one-channel case has 3 frames,
        // doubled to 6 samples, so its file is 56 bytes long.
        ASSERT_EQ(bytes.size(), 44 + c.expected.size() * 2);
        for (size_t i = 0; i < c.expected.size(); i++) {
            // Samples are stored low byte first. The casts to uint8_t stop a byte of 0x80 or more
            // from sign-extending over the other half: bytes 01 80 join to 0x8001, which is
            // -32767.
            int16_t v = (int16_t)((uint8_t)bytes[44 + 2 * i] | ((uint8_t)bytes[45 + 2 * i] << 8));
            EXPECT_EQ(v, c.expected[i]) << i;
        }
    }
}

TEST(Mp3, BlocksBecomeADecodableStream) {
    struct Case {
        int channels, inChannels, cbr;
    };
    // Stereo is tested at a constant bit rate; the mono case feeds two channels into a one-channel
    // encoder with the CBR flag off.
    const Case cases[] = {{2, 2, 1}, {1, 2, 0}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.channels);
        TempDir dir;
        SocketSink sink;
        TestRecord r;
        r.mp3(sink.serverFd(), 44100, c.channels, 128);
        r.g->lameCBRFlag = c.cbr;
        textCopy(r.g->lameVBRMode, "vbr_mtrh");
        ASSERT_EQ(initializeencoder(r.g), 1);
        r.g->isConnected = 1;
        // Sixty blocks make about 2.8 seconds of sound, with the tones continuous from block to
        // block.
        for (int b = 0; b < 60; b++) {
            std::vector<float> in = toneBlock(2048, c.inChannels, 44100, (long)b * 2048, 440, 660);
            ASSERT_EQ(handle_output(r.g, in.data(), 2048, c.inChannels, 44100), 1);
        }
        sink.finish();
        std::string mp3 = dir.file("out.mp3");
        writeFile(mp3, sink.bytes());
        DecodedAudio audio;
        ASSERT_TRUE(decodeWithFfmpeg(mp3, 0, &audio));
        EXPECT_EQ(audio.rate, 44100);
        EXPECT_EQ(audio.channels, c.channels);
        EXPECT_NEAR(dominantFrequency(audio, 0, 300, 800), 440, 2);
        if (c.channels == 2) {
            // The search starts at 500 Hz, above the left channel's 440, so it measures the right
            // channel's own tone.
            EXPECT_NEAR(dominantFrequency(audio, 1, 500, 1000), 660, 2);
        }
    }
}

namespace {

// A source connection to a fake Icecast2 that takes the source and everything it is sent.
struct FakeIcecastStream {
    // With closeAfterBytes left at 0 the server keeps reading until the client closes or 30
    // seconds pass. The handler captures the value by copy because it runs after the constructor's
    // argument is gone.
    FakeIcecastStream(TestRecord &r, const TempDir &archiveDir, double closeAfterBytes = 0) {
        server.start([closeAfterBytes](FakeServer::Connection &c) {
            if (FakeServer::readUntil(c, "\n\n", 5).empty()) return;
            FakeServer::sendText(c, "HTTP/1.0 200 OK\r\n\r\n");
            double deadline = monotonicSeconds() + 30;
            while (!c.closed && monotonicSeconds() < deadline) {
                FakeServer::readSome(c, 0.2);
                // The count includes the request headers as well as the Ogg data, so the limit is
                // reached slightly before that much audio has arrived.
                if (closeAfterBytes > 0 && c.received.size() > closeAfterBytes) return;  // the server goes away
            }
        });
        ravlynGlobals *g = r.g;
        r.ogg(-1, 44100, 2, "4");
        g->icecast2Flag = 1;
        textCopy(g->serverHost, "127.0.0.1");
        // The port is known only once the server has started, which is why start comes before the
        // settings.
        textFormat(g->serverPort, sizeof g->serverPort, "%d", server.port);
        textCopy(g->serverPassword, "secret");
        textCopy(g->serverMountpoint, "/chain.ogg");
        textCopy(g->serverDescription, "chain");
        g->saveDirectoryFlag = 1;
        textCopy(g->saveDirectory, archiveDir.path.c_str());
    }
    // The stream data the server received: everything after the handshake.
    std::string streamBytes() {
        // No connection and an unfinished handshake both give an empty string, which the callers
        // then see as a chain without streams.
        if (!server.waitForConnections(1, 10)) return "";
        std::string all = server.received()[0];
        size_t end = all.find("\n\n");
        // Only the first blank line ends the handshake; the same two bytes may occur again inside
        // the Ogg data and are kept.
        return end == std::string::npos ? "" : all.substr(end + 2);
    }
    FakeServer server;
};

// ogginfo reads the file without a warning or an error.
bool ogginfoIsClean(const std::string &path, std::string *report) {
    std::string infoOut, infoErr;
    int info = runCommand({"ogginfo", path}, 60, &infoOut, &infoErr);
    std::string infoText = infoOut + infoErr;
    *report = infoText;
    // A zero exit status alone is not enough: messages on either output count too, in both
    // spellings. The report is filled in every case so that a failing test can print it.
    bool infoClean = infoText.find("WARNING") == std::string::npos && infoText.find("Warning") == std::string::npos &&
                     infoText.find("ERROR") == std::string::npos && infoText.find("Error") == std::string::npos;
    return info == 0 && infoClean;
}

}  // namespace

TEST(OggChain, ConnectTitlePushAndSongChangesMakeAValidChain) {
    TempDir archiveDir;
    TestRecord r;
    FakeIcecastStream stream(r, archiveDir);
    ravlynGlobals *g = r.g;
    textCopy(g->currentlyPlaying, "First Artist - First Song");
    ASSERT_EQ(connectToServer(g), 1);
    EXPECT_EQ(g->songChangePending, 1) << "the connect's own title push";
    // It finds the title the connection's first stream already carries.
    long frame = 0;
    for (int b = 0; b < 40; b++) {
        std::vector<float> in = toneBlock(2048, 2, 44100, frame, 440, 660);
        // The frame counter runs on through both loops, so the tone itself does not break at the
        // title change.
        frame += 2048;
        ASSERT_EQ(handle_output(g, in.data(), 2048, 2, 44100), 1);
    }
    EXPECT_EQ(setCurrentSongTitleURL(g, "Second Artist - Second Song"), 1);
    for (int b = 0; b < 40; b++) {
        std::vector<float> in = toneBlock(2048, 2, 44100, frame, 440, 660);
        frame += 2048;
        ASSERT_EQ(handle_output(g, in.data(), 2048, 2, 44100), 1);
    }
    // Disconnecting completes both sides: the server's capture ends and the archive gets its
    // closing pages, so neither is examined before this.
    disconnectFromServer(g);

    std::string wire = stream.streamBytes();
    OggChain sent = parseOggChain(wire);
    ASSERT_EQ(sent.streams.size(), 2u) << "one logical stream at connect, one per title change";
    EXPECT_FALSE(sent.interleaved);
    EXPECT_EQ(sent.trailingBytes, 0u);
    const OggLogicalStream &first = sent.streams[0], &second = sent.streams[1];
    EXPECT_TRUE(first.hasComment("TITLE=First Song")) << "the audio starts in a stream with the current title";
    EXPECT_TRUE(first.hasComment("ARTIST=First Artist"));
    EXPECT_GT(first.audioPackets, 0);
    EXPECT_TRUE(first.eos) << "a title change ends the stream with its end-of-stream page";
    EXPECT_TRUE(second.hasComment("TITLE=Second Song"));
    EXPECT_TRUE(second.hasComment("ARTIST=Second Artist"));
    EXPECT_FALSE(second.eos) << "the disconnect's end of stream goes to the archive only";
    for (size_t i = 0; i < sent.streams.size(); i++) {
        SCOPED_TRACE(i);
        EXPECT_TRUE(sent.streams[i].bosFirst);
        EXPECT_TRUE(sent.streams[i].headersOwnPages);
        EXPECT_FALSE(sent.streams[i].pageAfterEos);
        EXPECT_TRUE(sent.streams[i].hasComment("ENCODEDBY=ravlyn"));
        // Logical streams chained in one Ogg file need distinct serial numbers, so each stream is
        // compared with all earlier ones.
        for (size_t j = 0; j < i; j++) EXPECT_NE(sent.streams[i].serial, sent.streams[j].serial) << j;
    }

    std::vector<std::string> files = listDir(archiveDir.path);
    ASSERT_EQ(files.size(), 1u);
    std::string archivePath = archiveDir.file(files[0]);
    std::string archive = readFile(archivePath);
    // The archive must be strictly longer, because the final end-of-stream data is written there
    // but not sent. This also makes the prefix comparison below meaningful.
    ASSERT_GT(archive.size(), wire.size());
    EXPECT_EQ(archive.substr(0, wire.size()), wire) << "the archive holds exactly what the server received";
    OggChain archived = expectCompleteOggArchive(archivePath);
    ASSERT_EQ(archived.streams.size(), 2u);
    std::string report;
    EXPECT_TRUE(ogginfoIsClean(archivePath, &report)) << report;
}

TEST(OggChain, AServerThatGoesAwayLeavesAValidArchive) {
    TempDir archiveDir;
    TestRecord r;
    FakeIcecastStream stream(r, archiveDir, 60000);
    ravlynGlobals *g = r.g;
    textCopy(g->currentlyPlaying, "Artist - Song");
    ASSERT_EQ(connectToServer(g), 1);
    long frame = 0;
    // A send can still succeed for a while after the peer has closed, as the system buffers the
    // data, so the loop goes on until the flag drops. The cap of 3000 blocks, about 139 seconds of
    // audio, keeps a missed failure from looping forever.
    for (int b = 0; b < 3000 && g->isConnected; b++) {
        std::vector<float> in = toneBlock(2048, 2, 44100, frame, 440, 660);
        frame += 2048;
        handle_output(g, in.data(), 2048, 2, 44100);
    }
    ASSERT_EQ(g->isConnected, 0) << "the failed send was noticed";
    EXPECT_EQ(g->reconnectPending, 1);

    // The test never calls disconnectFromServer, so the archive has to be completed by the
    // handling of the failed send itself.
    std::vector<std::string> files = listDir(archiveDir.path);
    ASSERT_EQ(files.size(), 1u);
    std::string archivePath = archiveDir.file(files[0]);
    OggChain archived = expectCompleteOggArchive(archivePath);
    ASSERT_EQ(archived.streams.size(), 1u) << "the connect's title push starts no second stream";
    std::string report;
    EXPECT_TRUE(ogginfoIsClean(archivePath, &report)) << report;
}
