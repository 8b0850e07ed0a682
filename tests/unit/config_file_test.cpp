// The configuration file with real files: line rules, file names, the written
// format and order, owner-only permissions, and a failed write that leaves the
// old file whole.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "config_record.h"

namespace {

// What a record with the basic key set writes when nothing was configured.
const char kDefaultFile[] =
    "# Destination server details (to where you are encoding).  Valid server types : Shoutcast, Icecast, Icecast2\n"
    "ServerType=Icecast2\n"
    "Server=localhost\n"
    "Port=8000\n"
    "ServerPassword=swapmelater\n"
    "ServerMountpoint=/stream.ogg\n"
    "# YP (Stream Directory) Settings\n"
    "ServerPublic=1\n"
    "ServerIRC=\n"
    "ServerAIM=\n"
    "ServerICQ=\n"
    "ServerStreamURL=http://localhost/\n"
    "ServerName=This is my server name\n"
    "ServerDescription=This is my server description\n"
    "ServerGenre=Rock\n"
    "AutomaticReconnectSecs=10\n"
    "AutoConnect=0\n"
    "# Output codec selection (Valid selections : MP3, OggVorbis, Ogg FLAC, AAC, AAC Plus)\n"
    "Encode=OggVorbis\n"
    "# General settings (non-codec related).  Note : NumberChannels = 1 for MONO, 2 for STEREO\n"
    "BitrateNominal=128\n"
    "BitrateMin=128\n"
    "BitrateMax=128\n"
    "NumberChannels=2\n"
    "Samplerate=44100\n"
    "# Ogg Vorbis specific settings.  Note: Valid settings for BitrateQuality flag are (Quality, Bitrate "
    "Management)\n"
    "OggQuality=0\n"
    "OggBitrateQualityFlag=Quality\n"
    "# LAME specific settings.  Note: Setting the low/highpass freq to 0 will disable them.\n"
    "LameCBRFlag=1\n"
    "LameQuality=1\n"
    "LameCopywrite=0\n"
    "LameOriginal=0\n"
    "LameStrictISO=0\n"
    "LameDisableReservior=0\n"
    "LameVBRMode=vbr_abr\n"
    "LameLowpassfreq=0\n"
    "LameHighpassfreq=0\n"
    "# LAME Preset\n"
    "LAMEPreset=0\n"
    "# AAC (FAAC) specific settings.\n"
    "AACQuality=100\n"
    "AACCutoff=\n"
    "# Save directory for archive streams\n"
    "SaveDirectory=\n"
    "# Flag which indicates if we are saving archives\n"
    "SaveDirectoryFlag=0\n"
    "# Log Level 1 = LOG_ERROR, 2 = LOG_ERROR+LOG_INFO, 3 = LOG_ERROR+LOG_INFO+LOG_DEBUG\n"
    "LogLevel=2\n"
    "# Log File\n"
    "LogFile=ravlyn.log\n"
    "# Save Archives in WAV format\n"
    "SaveAsWAV=0\n"
    "# LAME Joint Stereo Flag\n"
    "LAMEJointStereo=1\n"
    "# Encrypted connection to the server (TLS): 1 = on (source connection and title requests), 0 = plain TCP\n"
    "ServerTLS=0\n"
    "# PEM file of the certificate authorities to trust for TLS; empty = the system's trust store\n"
    "ServerTLSCAFile=\n"
    "# Check the server's TLS certificate and name: 1 = yes, 0 = no (not safe; warned at every connect)\n"
    "ServerTLSVerify=1\n"
    "# Ogg FLAC specific settings: sample size in bits (16 or 24) and compression level (0 fastest to 8 smallest)\n"
    "FLACBitsPerSample=16\n"
    "FLACCompression=5\n"
    "# Opus specific settings (Encode=Opus; always 48000 Hz, Samplerate is ignored): 1 = constant bitrate, 0 = "
    "constrained variable bitrate; complexity 0 to 10\n"
    "OpusCBR=0\n"
    "OpusComplexity=10\n"
    "# 1 = a new title starts a new Ogg logical stream carrying it; 0 = Ogg streams (Vorbis, FLAC, Opus) keep one "
    "logical stream per connection, carrying only the title current at connect\n"
    "OggTitleUpdates=1\n"
    "# Longest wait in seconds between attempts while the server refuses the source or its certificate; the wait "
    "starts at AutomaticReconnectSecs and doubles\n"
    "RefusalRetryMaxSecs=300\n";

// std::getline drops the '\n' and a final line end adds no extra element, so "a\nb\n" gives {"a",
// "b"} and an empty text gives an empty vector. A '\r' would stay in the line.
std::vector<std::string> lines(const std::string &text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

// The default file without the given keys and the comment lines above them.
std::vector<std::string> defaultLinesWithout(const std::vector<std::string> &keys) {
    std::vector<std::string> all = lines(kDefaultFile), out;
    for (size_t i = 0; i < all.size(); i++) {
        bool drop = false;
        // A comment line shares the fate of the entry below it, so it is judged by all[i + 1].
        // This relies on kDefaultFile having no two comments in a row and no comment as its last
        // line; a comment at the end would index past the vector.
        const std::string &entry = all[i][0] == '#' ? all[i + 1] : all[i];
        // The '=' is part of the comparison, so the key "Server" drops "Server=localhost" but
        // keeps "ServerType=Icecast2".
        for (const std::string &k : keys) drop = drop || entry.compare(0, k.size() + 1, k + "=") == 0;
        if (!drop) out.push_back(all[i]);
    }
    return out;
}

// A record with the basic set, named after a file in its own directory.
struct FileRecord : ConfigRecord {
    // Registers the basic keys and sets the name, but puts no file at path, so a test can first
    // decide whether the file is missing, a FIFO or regular.
    explicit FileRecord(const std::string &name = "my.cfg") {
        addBasicEncoderSettings(get());
        path = dir.file(name);
        setConfigFileName(get(), path.c_str());
    }
    // Replaces the content of the file at path and reads it under its exact name, which the 1 asks
    // for. A test may call it repeatedly on one record.
    int readExact(const std::string &content) {
        rtest::writeFile(path, content);
        return readConfigFile(get(), 1);
    }
    // The name used by writeConfigFile, and by readConfigFile when its second argument is 0:
    // "my.cfg" becomes "my.cfg_0.cfg". The 0 is the record's encoderNumber, so this holds only
    // while that stays 0.
    std::string numbered() const { return path + "_0.cfg"; }
    std::string path;
};

// Runs from the given directory for its lifetime.
struct InDirectory {
    // The working directory belongs to the whole process, so keep the scope of this object small.
    // If getcwd fails, previous stays empty and the destructor does not change back.
    explicit InDirectory(const std::string &dir) {
        char here[4096];
        if (getcwd(here, sizeof here)) previous = here;
        EXPECT_EQ(chdir(dir.c_str()), 0);
    }
    ~InDirectory() {
        if (!previous.empty()) {
            // EXPECT rather than ASSERT, because a fatal gtest assertion returns from the function
            // and cannot be used in a constructor or destructor.
            EXPECT_EQ(chdir(previous.c_str()), 0);
        }
    }
    std::string previous;
};

// The mask removes the file type bits and leaves the permission bits, so the result compares
// directly with 0600. A failed stat gives -1, which no real mode equals.
int fileMode(const std::string &path) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return -1;
    return st.st_mode & 07777;
}

// Runs body in a child process with a deadline; returns its exit status, or
// -1 when it had to be killed.
template <class Body> int inChild(Body body, int deadlineSeconds = 10) {
    // Output still buffered at the fork would exist in both processes and could be printed twice.
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        // SIGALRM ends a child that hangs, for example in a blocking open; it then counts as
        // killed and the caller gets -1.
        alarm(deadlineSeconds);
        // _exit skips the exit handlers and the destructors of objects copied from the parent, so
        // the child does not clean up what the parent still uses. Whatever body changes in memory
        // stays in the child too.
        _exit(body());
    }
    if (pid < 0) return -1;
    int status = 0;
    // A second limit in case the alarm does not end the child: with the default deadline the alarm
    // comes after 10 seconds and the parent gives up after 15.
    double end = rtest::monotonicSeconds() + deadlineSeconds + 5;
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (rtest::monotonicSeconds() > end) {
            kill(pid, SIGKILL);
            // Collects the killed child, which would otherwise remain as a zombie.
            waitpid(pid, &status, 0);
            return -1;
        }
        rtest::sleepSeconds(0.01);
    }
    // An exit status carries only 8 bits, so bodies return small numbers: 0 for success and others
    // for the step that failed.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(ConfigFile, AnEmptyFileGivesTheDefaults) {
    FileRecord r;
    EXPECT_EQ(r.readExact(""), 1);
    EXPECT_EQ(r->reconnectFlag, 1);
    EXPECT_STREQ(r->sourceURL, "http://localhost/");
    EXPECT_STREQ(r->serverType, "Icecast2");
    EXPECT_EQ(r->icecast2Flag, 1);
    EXPECT_EQ(rtest::codecFlag(r.get(), "OggVorbis"), 1);
    EXPECT_STREQ(r->serverHost, "localhost");
    EXPECT_STREQ(r->serverPort, "8000");
    EXPECT_EQ(r->logLevel, 2);
    EXPECT_EQ(r->lameJointStereo, 1);
    EXPECT_STREQ(r->externalMetadata, "DISABLED");  // UI set, not registered: default all the same
    // The exact name is never written back.
    EXPECT_EQ(rtest::listDir(r.dir.path), std::vector<std::string>{"my.cfg"});
}

TEST(ConfigFile, LineRules) {
    FileRecord r;
    // Each line tests one rule. The first '=' splits key from value, so Port becomes "8000=x".
    // Spaces around the key belong to it, so "Server " is another key than "Server". A '#' marks a
    // comment only in the first column. An empty value counts as a value and replaces the default,
    // while a line without '=' is ignored. A '\r' ends the line wherever it stands.
    r.readExact(
        "Port=8000=x\n"
        "Server = host\n"
        "#ServerName=commented\n"
        " #ServerGenre=Jazz\n"
        "no equals here\n"
        "\n"
        "ServerDescription=\n"
        "Encode=MP3\r\n"
        "ServerPassword=pa=ss\r\n"
        "ServerMountpoint=/m\rjunk\n"
        "AutoConnect\n"
        "ServerIRC=last line without a line end");
    EXPECT_STREQ(r->serverPort, "8000=x");
    EXPECT_STREQ(r->serverHost, "localhost");
    EXPECT_STREQ(r->serverName, "This is my server name");
    EXPECT_STREQ(r->serverGenre, "Rock");
    EXPECT_STREQ(r->serverDescription, "");
    EXPECT_EQ(rtest::codecFlag(r.get(), "MP3"), 1);
    EXPECT_STREQ(r->serverPassword, "pa=ss");
    EXPECT_STREQ(r->serverMountpoint, "/m");
    EXPECT_STREQ(r->serverIRC, "last line without a");  // cut at the field's 20 bytes

    // The table keeps such entries under the key exactly as read, with its trailing space, and the
    // value keeps its leading space. The assertion must stop the test on -1, since the result is
    // used as an index.
    int untrimmed = storeIndex("Server ");
    ASSERT_GE(untrimmed, 0);
    EXPECT_STREQ(configFileValues[untrimmed].value, " host");
    EXPECT_GE(storeIndex(" #ServerGenre"), 0);
    EXPECT_EQ(storeIndex("#ServerName"), -1);
    EXPECT_EQ(storeIndex("no equals here"), -1);
    ASSERT_GE(storeIndex("AutoConnect"), 0);  // added as missing, with its default
    EXPECT_STREQ(configFileValues[storeIndex("AutoConnect")].value, "0");
}

TEST(ConfigFile, CRLFReadsLikeLF) {
    const char *text = "Server=example\nPort=9000\n# comment\nEncode=MP3 128\nServerName=A  B\n";
    std::string crlf;
    for (const char *c = text; *c; c++) crlf += *c == '\n' ? std::string("\r\n") : std::string(1, *c);

    FileRecord lf;
    lf.readExact(text);
    // The table is shared by all records, so its entries must be copied before the second record
    // reads its own file.
    std::vector<std::string> lfEntries = storeEntries();
    FileRecord dos;
    dos.readExact(crlf);
    EXPECT_EQ(storeEntries(), lfEntries);
    EXPECT_STREQ(dos->serverHost, "example");
    EXPECT_STREQ(dos->serverPort, "9000");
    EXPECT_STREQ(dos->serverName, "A  B");
    EXPECT_EQ(rtest::codecFlag(dos.get(), "MP3"), 1);
}

TEST(ConfigFile, TheFirstOfTwoLinesWinsAndBothAreWrittenBack) {
    FileRecord r;
    r.readExact("Port=1\nServer=a\nPort=2\n");
    EXPECT_STREQ(r->serverPort, "1");
    // Changing the field after the read shows which entry the writer updates: the first Port line
    // becomes 3, while the second is written back with the 2 it was read with.
    textCopy(r->serverPort, "3");
    ASSERT_EQ(writeConfigFile(r.get()), 1);
    std::vector<std::string> written = lines(rtest::readFile(r.numbered()));
    ASSERT_GE(written.size(), 3u);
    EXPECT_EQ(written[0], "Port=3");
    EXPECT_EQ(written[1], "Server=a");
    EXPECT_EQ(written[2], "Port=2");
}

TEST(ConfigFile, WrittenFileKeepsFileOrderThenAddsMissingKeysWithComments) {
    FileRecord r;
    // Four lines do not survive the write: the old comment, Unknown, "Server " with its space, and
    // AdvRecDevice, which the basic set does not register. Server itself then counts as missing
    // and comes back as localhost.
    r.readExact(
        "# an old comment\n"
        "Port=9000\n"
        "Unknown=1\n"
        "Server = host\n"
        "ServerType=Shoutcast\n"
        "LAMEPreset=3\n"
        "AdvRecDevice=/dev/other\n");
    ASSERT_EQ(writeConfigFile(r.get()), 1);
    // Entries read from the file come first, in file order, each under its own description if it
    // has one. Port has none, so it stands alone.
    std::vector<std::string> want = {
        "Port=9000",
        "# Destination server details (to where you are encoding).  Valid server types : Shoutcast, Icecast, Icecast2",
        "ServerType=Shoutcast",
        "# LAME Preset",
        "LAMEPreset=3",
    };
    // The missing keys follow in default order. A description goes with its key, so the server
    // details comment, already written above ServerType, is not expected a second time.
    for (const std::string &line : defaultLinesWithout({"Port", "ServerType", "LAMEPreset"})) want.push_back(line);
    EXPECT_EQ(lines(rtest::readFile(r.numbered())), want);
    EXPECT_EQ(rtest::readFile(r.path).substr(0, 16), "# an old comment");  // the exact file is left alone
}

TEST(ConfigFile, AMissingFileWithTheExactNameCreatesNothing) {
    FileRecord r;
    // A missing file still gives 1 and the defaults, so the return value does not tell a caller
    // whether a file was there.
    EXPECT_EQ(readConfigFile(r.get(), 1), 1);
    EXPECT_STREQ(r->serverMountpoint, "/stream.ogg");
    EXPECT_TRUE(rtest::listDir(r.dir.path).empty());
}

TEST(ConfigFile, AMissingNumberedFileIsCreatedWithEveryDefault) {
    ConfigRecord r;
    addBasicEncoderSettings(r.get());
    {
        // This record gets no file name, so the files land in the working directory under the
        // default name. The inner scope restores the old directory before the checks.
        InDirectory here(r.dir.path);
        EXPECT_EQ(readConfigFile(r.get(), 0), 1);
        // The number in the written name is taken from the record at the time of the write, so the
        // second file becomes ravlyn_3.cfg.
        r->encoderNumber = 3;
        EXPECT_EQ(writeConfigFile(r.get()), 1);
    }
    EXPECT_EQ(rtest::listDir(r.dir.path), (std::vector<std::string>{"ravlyn_0.cfg", "ravlyn_3.cfg"}));
    EXPECT_EQ(rtest::readFile(r.dir.file("ravlyn_0.cfg")), kDefaultFile);
    EXPECT_EQ(fileMode(r.dir.file("ravlyn_0.cfg")), 0600);
}

TEST(ConfigFile, ANumberedFileIsReadAndWrittenBackNormalised) {
    FileRecord r;
    rtest::writeFile(r.numbered(),
                     "Server=my host\nOggBitrateQualityFlag=Bitrate Management\nBitrateNominal=96kbps\nPort= 8002\n");
    // Reading under the numbered name also writes the file back, so the content checked below
    // comes from this one call.
    EXPECT_EQ(readConfigFile(r.get(), 0), 1);
    EXPECT_EQ(r->oggBitrateManagementFlag, 1);
    std::vector<std::string> written = lines(rtest::readFile(r.numbered()));
    ASSERT_GE(written.size(), 5u);
    // The written values come from the parsed settings, not from the text read: the host loses its
    // space, "96kbps" becomes the number 96 and the port loses its leading space. The management
    // flag is written as the single word "Bitrate", although the longer form was read.
    EXPECT_EQ(written[0], "Server=myhost");
    EXPECT_EQ(written[1], "OggBitrateQualityFlag=Bitrate");
    EXPECT_EQ(written[2], "# General settings (non-codec related).  Note : NumberChannels = 1 for MONO, 2 for STEREO");
    EXPECT_EQ(written[3], "BitrateNominal=96");
    EXPECT_EQ(written[4], "Port=8002");
}

TEST(ConfigFile, WritingAfterAnExactReadUsesTheNumberedName) {
    FileRecord r;
    r.readExact("Port=9\n");
    EXPECT_EQ(writeConfigFile(r.get()), 1);
    EXPECT_EQ(rtest::listDir(r.dir.path), (std::vector<std::string>{"my.cfg", "my.cfg_0.cfg"}));
    EXPECT_EQ(rtest::readFile(r.path), "Port=9\n");
}

TEST(ConfigFile, LongLinesAreReadInPiecesWithoutOverflow) {
    FileRecord r;
    // The key with its '=' takes 11 characters, and 11 + 1011 = 1022 fills one piece exactly. The
    // reader therefore takes "Port=1234" as a line of its own, although no line end comes before
    // it.
    std::string content = "ServerName=" + std::string(1011, 'x') + "Port=1234\n";  // 1022 characters, then more
    // The first piece supplies the value, cut to 99 characters for the field; the next piece holds
    // only g's and no '=', so it is ignored.
    content += "ServerGenre=" + std::string(2000, 'g') + "\n";
    // Key and value are each cut to 255 characters in the table, so the entry is found only under
    // the shortened key.
    content += std::string(300, 'K') + "=" + std::string(2000, 'v') + "\n";
    content += "ServerDescription=" + std::string(2000, '=') + "\n";
    r.readExact(content);
    EXPECT_EQ(std::string(r->serverName), std::string(255, 'x'));
    EXPECT_STREQ(r->serverPort, "1234");
    EXPECT_EQ(std::string(r->serverGenre), std::string(99, 'g'));
    EXPECT_EQ(std::string(r->serverDescription), std::string(255, '='));
    ASSERT_GE(storeIndex(std::string(255, 'K')), 0);
    EXPECT_EQ(std::string(configFileValues[storeIndex(std::string(255, 'K'))].value), std::string(255, 'v'));
    EXPECT_EQ(writeConfigFile(r.get()), 1);
}

TEST(ConfigFile, WrittenFilesAreReadableByTheOwnerOnly) {
    FileRecord r;
    rtest::writeFile(r.numbered(), "Port=1\n");
    // The old file starts out readable by everyone, so the test fails if a write takes over the
    // permissions of the file it replaces.
    ASSERT_EQ(chmod(r.numbered().c_str(), 0644), 0);
    r.readExact("");
    ASSERT_EQ(writeConfigFile(r.get()), 1);
    EXPECT_EQ(fileMode(r.numbered()), 0600);
    EXPECT_EQ(rtest::listDir(r.dir.path), (std::vector<std::string>{"my.cfg", "my.cfg_0.cfg"}));  // no leftovers
}

TEST(ConfigFile, AFileThatCannotBeCreatedIsReportedAndNothingIsWritten) {
    ConfigRecord r;
    addBasicEncoderSettings(r.get());
    rtest::writeFile(r.dir.file("plain"), "");
    // A path below a regular file cannot be created by any user. Removing permissions instead
    // would not stop a test run as root.
    std::string base = r.dir.file("plain") + "/sub";
    setConfigFileName(r.get(), base.c_str());
    EXPECT_EQ(writeConfigFile(r.get()), 0);
    EXPECT_NE(r.log().find("Cannot open config file " + base + "_0.cfg"), std::string::npos) << r.log();
    // The table is filled before the file is opened, so a failed open does not leave it empty.
    EXPECT_GT(numConfigValues, 0);  // the settings still went into the table
    EXPECT_EQ(rtest::listDir(r.dir.path), (std::vector<std::string>{"plain", "ravlyn.log"}));
}

TEST(ConfigFile, AnInterruptedWriteLeavesTheOldFileWhole) {
    FileRecord r;
    r.readExact("");
    ASSERT_EQ(writeConfigFile(r.get()), 1);
    const std::string before = rtest::readFile(r.numbered());
    // Makes sure the 600 byte limit below really cuts the write short; a smaller file could fit
    // and the test would prove nothing.
    ASSERT_GT(before.size(), 1000u);

    // The child may write at most 600 bytes to any file: enough for a log
    // line, too little for the configuration.
    int status = inChild([&]() {
        // By default SIGXFSZ would kill the child at the limit. Ignored, it lets the write fail
        // with EFBIG, so writeConfigFile can return its error.
        signal(SIGXFSZ, SIG_IGN);
        // The hard limit is lowered too, which an ordinary process cannot undo; this is one reason
        // to do it in a child.
        struct rlimit limit = {600, 600};
        if (setrlimit(RLIMIT_FSIZE, &limit) != 0) return 2;
        // With a changed setting, a write that got through would differ from the old content and
        // show up in the comparison below.
        textCopy(r->serverName, "a changed name");
        // Reading the empty file set the log name to its relative default. This points it back
        // into the test's directory, where the checks below look for ravlyn.log.
        textCopy(r->logFile, r.dir.file("ravlyn").c_str());
        return writeConfigFile(r.get()) == 0 ? 0 : 1;
    });
    EXPECT_EQ(status, 0);
    EXPECT_EQ(rtest::readFile(r.numbered()), before);
    EXPECT_NE(r.log().find("config file " + r.numbered()), std::string::npos) << r.log();
    EXPECT_EQ(rtest::listDir(r.dir.path), (std::vector<std::string>{"my.cfg", "my.cfg_0.cfg", "ravlyn.log"}));
}

TEST(ConfigFile, ADirectoryGivenAsTheFileEndsReadingAtOnce) {
    FileRecord r;
    setConfigFileName(r.get(), r.dir.path.c_str());
    // Runs in a child because a reader that keeps retrying on a read error would never return; the
    // deadline turns that into a failure.
    int status = inChild([&]() {
        int result = readConfigFile(r.get(), 1);
        return result == 1 && strcmp(r->serverHost, "localhost") == 0 ? 0 : 1;
    });
    EXPECT_EQ(status, 0);
}

// Only a regular file is opened; a FIFO is never waited for.
TEST(ConfigFile, OnlyARegularFileIsOpenedForReading) {
    rtest::TempDir dir;
    rtest::writeFile(dir.file("plain"), "Port=1\n");
    ASSERT_EQ(mkfifo(dir.file("fifo").c_str(), 0600), 0);
    // The expected results are 1 for an opened regular file, 0 for a path that does not exist and
    // -1 for one that exists but is something else.
    const struct {
        std::string path;
        int result;
    } cases[] = {
        {dir.file("plain"), 1}, {dir.file("missing"), 0}, {dir.path, -1},
        {dir.file("fifo"), -1}, {"/dev/zero", -1},        {"/dev/null", -1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path);
        int status = inChild([&]() {
            // A pointer that is neither null nor valid shows whether the function sets it on
            // failure: if it were left alone, the check below would see a file without a result of
            // 1. It is never dereferenced.
            FILE *file = reinterpret_cast<FILE *>(1);
            int result = ravlynOpenRegularFile(c.path.c_str(), &file);
            if (result != c.result || (result == 1) != (file != nullptr)) return 1;
            if (!file) return 0;
            char line[16] = "";
            bool read = fgets(line, sizeof line, file) && strcmp(line, "Port=1\n") == 0;
            fclose(file);
            return read ? 0 : 1;
        });
        EXPECT_EQ(status, 0);
    }
}

// Writes "a=b" lines into a FIFO for as long as it lives, whenever a reader
// has it open.
struct EndlessFifoWriter {
    explicit EndlessFifoWriter(const std::string &path) : path(path) {
        // Started in the constructor body, when path and done are already initialised; the thread
        // reads both from its first step.
        thread = std::thread([this] { run(); });
    }
    ~EndlessFifoWriter() {
        // Must be set before the join, which would otherwise wait forever. Both loops in run check
        // it, and no open or write there blocks.
        done = true;
        thread.join();
    }
    void run() {
        // Without this, a write after the reader has closed its end would kill the process.
        // Ignored, the write fails with EPIPE instead, the inner loop ends and the FIFO is opened
        // again. The setting applies to the whole process.
        signal(SIGPIPE, SIG_IGN);
        while (!done) {
            int fd = open(path.c_str(), O_WRONLY | O_NONBLOCK);  // fails while no reader has it open
            if (fd < 0) {
                rtest::sleepSeconds(0.002);
                continue;
            }
            while (!done) {
                ssize_t n = write(fd, "a=b\n", 4);
                // EAGAIN only means that the pipe is full and the reader is slow, so the same
                // descriptor is tried again after a millisecond.
                if (n < 0 && errno != EAGAIN) break;
                if (n < 0) rtest::sleepSeconds(0.001);
            }
            close(fd);
        }
    }
    std::string path;
    std::atomic<bool> done{false};
    std::thread thread;
};

// A FIFO (with or without a writer) or a device is never read: the open would
// wait for a writer, and a writer or /dev/zero would never end. The defaults
// apply at once and nothing replaces the path.
TEST(ConfigFile, AFifoOrADeviceLeavesTheDefaultsAtOnce) {
    FileRecord r;
    ASSERT_EQ(mkfifo(r.path.c_str(), 0600), 0);
    // The third case passes r.path with exactName 0, so the file looked for is the FIFO created
    // below at the numbered name.
    const struct {
        const char *what;
        std::string name;
        int exactName;
        bool writer;
    } cases[] = {
        {"FIFO without a writer", r.path, 1, false},
        {"FIFO with an endless writer", r.path, 1, true},
        {"numbered FIFO, which a write-back would replace", r.path, 0, false},
        {"/dev/zero", "/dev/zero", 1, false},
    };
    ASSERT_EQ(mkfifo(r.numbered().c_str(), 0600), 0);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        setConfigFileName(r.get(), c.name.c_str());
        int status = inChild([&]() {
            // Created inside the child because a fork copies only the calling thread. It is
            // destroyed when the lambda returns, which stops the thread before the process exits.
            std::unique_ptr<EndlessFifoWriter> writer;
            if (c.writer) writer.reset(new EndlessFifoWriter(c.name));
            int result = readConfigFile(r.get(), c.exactName);
            // The bound on the table shows that no flood of "a=b" entries was read: the table
            // holds 100, and an endless writer would fill it.
            return result == 1 && strcmp(r->serverHost, "localhost") == 0 && numConfigValues < 100 ? 0 : 1;
        });
        EXPECT_EQ(status, 0);
    }
    struct stat st;
    ASSERT_EQ(stat(r.numbered().c_str(), &st), 0);
    // The numbered path must still be the FIFO itself; a write-back of the defaults would have put
    // a regular file in its place.
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    EXPECT_NE(r.log().find("Config file " + r.numbered() + " is not a regular file; not read"), std::string::npos)
        << r.log();
}

// Every line of a written file is a description comment or the entry of a
// registered key, each key once, and its value fits the line piece the
// reader takes.
void expectSaneWrittenFile(ravlynGlobals *g, const std::string &text) {
    std::set<std::string> seen;
    for (const std::string &line : lines(text)) {
        // The reader takes at most 1022 characters as one piece, so a longer line would come back
        // split. A failed ASSERT leaves only this helper, not the test that called it.
        ASSERT_LT(line.size(), 1022u) << line.substr(0, 80);
        if (line.compare(0, 2, "# ") == 0) continue;
        size_t equals = line.find('=');
        ASSERT_NE(equals, std::string::npos) << line.substr(0, 80);
        std::string key = line.substr(0, equals);
        EXPECT_TRUE(isConfigVariableRegistered(g, key.c_str())) << key;
        EXPECT_TRUE(seen.insert(key).second) << key << " written twice";
    }
    std::set<std::string> registered(g->configVariables, g->configVariables + g->numConfigVariables);
    // Equality works both ways: no registered key may be absent from the file, and no other key
    // may appear in it.
    EXPECT_EQ(seen, registered);
}

// Values of 10 000 characters for every key: each field keeps what fits, cut,
// and the file written back reads back to itself.
TEST(ConfigFile, TenThousandCharacterValuesForEveryKeyAreCut) {
    FileRecord r;
    // Registers the UI keys as well, so that their fields and written lines are checked along with
    // the basic ones.
    addUISettings(r.get());
    int count = 0;
    const ravlynConfigKey *keys = ravlynConfigKeys(&count);
    ASSERT_GT(count, 0);
    const struct {
        const char *what;
        std::string value;
    } values[] = {
        {"digits", std::string(10000, '7')},
        {"two-byte characters", [] {
             std::string v;
             while (v.size() < 10000) v += "\xC3\xA9";
             return v;
         }()},
    };
    for (const auto &v : values) {
        SCOPED_TRACE(v.what);
        std::string content;
        // Each line is far longer than one piece. The later pieces contain no '=' and are ignored,
        // so each key gets the start of its value.
        for (int i = 0; i < count; i++) content += std::string(keys[i].key) + "=" + v.value + "\n";
        r.readExact(content);
        for (int i = 0; i < count; i++) {
            // Only text fields can be compared with the start of the value; a key that is not
            // registered is skipped.
            if (keys[i].kind != RAVLYN_KEY_TEXT || !isConfigVariableRegistered(r.get(), keys[i].key)) continue;
            std::string field = (const char *)keys[i].field(r.get());
            // The width includes the terminating zero, so the text must be strictly shorter than
            // it.
            EXPECT_LT(field.size(), keys[i].width) << keys[i].key;
            EXPECT_EQ(field, v.value.substr(0, field.size())) << keys[i].key;
        }
        ASSERT_EQ(writeConfigFile(r.get()), 1);
        std::string written = rtest::readFile(r.numbered());
        expectSaneWrittenFile(r.get(), written);

        // What was written reads back to the same settings.
        r.readExact(written);
        ASSERT_EQ(writeConfigFile(r.get()), 1);
        EXPECT_EQ(rtest::readFile(r.numbered()), written);
    }
}

// A file of 10 000 lines fills the 100-entry table: the first lines count,
// the rest are dropped, and neither reading nor writing back goes astray.
TEST(ConfigFile, TenThousandLinesFillTheTableAndTheFirstLinesWin) {
    FileRecord r;
    std::string content = "Port=1234\nServerName=first\n";
    // Odd numbers repeat Port and even ones add a new unknown key, such as "Unknown2=2" and
    // "Port=3". With the two lines above, the table is full after i = 99, so ServerGenre at the
    // end never gets in.
    for (int i = 2; i < 10000; i++) content += (i % 2 ? "Port=" : "Unknown" + std::to_string(i) + "=") + std::to_string(i) + "\n";
    content += "ServerGenre=after the table is full\n";
    r.readExact(content);
    EXPECT_STREQ(r->serverPort, "1234");
    EXPECT_STREQ(r->serverName, "first");
    EXPECT_STRNE(r->serverGenre, "after the table is full");
    EXPECT_EQ(numConfigValues, 100);
    ASSERT_EQ(writeConfigFile(r.get()), 1);
    std::string written = rtest::readFile(r.numbered());
    EXPECT_NE(written.find("Port=1234\n"), std::string::npos);
    // The entries with unknown keys take up room in the table but are not written, so the result
    // is much shorter than the input.
    EXPECT_LT(written.size(), content.size());
    for (const std::string &line : lines(written)) {
        EXPECT_TRUE(line.compare(0, 2, "# ") == 0 || line.find('=') != std::string::npos) << line;
        EXPECT_EQ(line.find("Unknown"), std::string::npos);
    }
}

TEST(ConfigFile, EachReadStartsFromAnEmptyTable) {
    FileRecord r;
    r.readExact("Port=1\nUnknown=x\n");
    EXPECT_STREQ(r->serverPort, "1");
    // The same record is read again, so this also shows that a field goes back to its default
    // instead of keeping the 1 from the read before.
    r.readExact("");
    EXPECT_STREQ(r->serverPort, "8000");
    EXPECT_EQ(storeIndex("Unknown"), -1);
}

TEST(ConfigFile, DeleteRemovesOnlyTheNumberedFile) {
    FileRecord r;
    rtest::writeFile(r.path, "Port=1\n");
    rtest::writeFile(r.numbered(), "Port=2\n");
    EXPECT_EQ(deleteConfigFile(r.get()), 1);
    EXPECT_EQ(rtest::listDir(r.dir.path), std::vector<std::string>{"my.cfg"});
    // Deleting again, when the numbered file is already gone, still reports success.
    EXPECT_EQ(deleteConfigFile(r.get()), 1);
}

}  // namespace

namespace {

// The title file's console lines: one when it cannot be read, one when it can
// again, never one per poll; a file missing from the start is told as such.
TEST(TitleFileWatch, EachChangeOfTheTitleFileIsToldOnce) {
    // The path passed below contains an escape character, which must appear as '?' so that a file
    // name cannot send control codes to the console.
    const std::string shown = "TITLE: /run/t?.txt";
    const std::string back = shown + " can be read; titles follow it";
    const std::string gone = " the last title stays on air until it is back";
    struct Step {
        int opened;  // as ravlynOpenRegularFile returns it
        // Used for the message only when opened is 0. With -1 the reason is always "not a regular
        // file".
        int error;
        std::string line;  // empty: nothing to tell
    };
    // A change of error while the file stays unreadable, as from ENOENT to EACCES, is not told
    // again. The wording depends on whether the file could be read before: "is gone" if so,
    // "cannot be read" if not.
    const struct {
        const char *what;
        std::vector<Step> steps;
    } cases[] = {
        {"goes and comes back",
         {{1, 0, ""},
          {1, 0, ""},
          {0, ENOENT, shown + " is gone (No such file or directory);" + gone},
          {0, ENOENT, ""},
          {0, EACCES, ""},
          {1, 0, back},
          {1, 0, ""}}},
        {"becomes a directory", {{1, 0, ""}, {-1, 0, shown + " is gone (not a regular file);" + gone}, {-1, 0, ""}, {1, 0, back}}},
        {"missing from the start",
         {{0, ENOENT, shown + " cannot be read (No such file or directory); titles start once it can"},
          {0, ENOENT, ""},
          {1, 0, back}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // A zeroed watch means that nothing has been seen yet. Each case needs its own, because
        // the steps build on the state left by the step before.
        ravlynTitleFileWatch watch = {0};
        for (const Step &s : c.steps) {
            // Cleared for each step, so that a quiet step must leave it empty and cannot pass or
            // fail on the text of the step before.
            char line[1024] = "";
            int told = ravlynTitleFileStep(&watch, "/run/t\x1b.txt", s.opened, s.error, line, sizeof line);
            EXPECT_EQ(told, s.line.empty() ? 0 : 1);
            EXPECT_EQ(line, s.line);
        }
    }
}

}  // namespace
