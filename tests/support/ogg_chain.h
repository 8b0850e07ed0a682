// Reads a captured Ogg Vorbis byte stream back with libogg and libvorbis: the
// chain of logical streams, their pages, header packets and comments. Also a
// socket pair that stands in for the server socket and keeps every byte sent.
#ifndef RAVLYN_TEST_OGG_CHAIN_H
#define RAVLYN_TEST_OGG_CHAIN_H

#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <ogg/ogg.h>
#include <vorbis/codec.h>

namespace rtest {

struct OggLogicalStream {
    int serial = 0;
    int pages = 0;
    bool bosFirst = false;         // the first page carries the BOS flag
    bool eos = false;              // an end-of-stream page was seen
    bool pageAfterEos = false;     // a page of this serial came after its EOS
    bool headersValid = false;     // three Vorbis header packets decoded
    bool headersOwnPages = false;  // no audio packet shares a page with a header packet
    int channels = 0;
    long rate = 0;
    long bitrateUpper = 0, bitrateNominal = 0, bitrateLower = 0;
    std::vector<std::string> comments;
    std::string vendor;
    long audioPackets = 0;
    int64_t lastGranule = -1;
    size_t firstByte = 0, endByte = 0;  // byte range of the stream in the input

    bool hasComment(const std::string &c) const {
        for (const std::string &x : comments)
            if (x == c) return true;
        return false;
    }
};

struct OggChain {
    std::vector<OggLogicalStream> streams;
    bool interleaved = false;  // a page of an earlier stream after a later one began
    size_t trailingBytes = 0;  // bytes after the last whole page
};

inline OggChain parseOggChain(const std::string &bytes) {
    OggChain chain;
    ogg_sync_state sync;
    ogg_sync_init(&sync);
    char *buffer = ogg_sync_buffer(&sync, (long)bytes.size());
    if (!bytes.empty()) memcpy(buffer, bytes.data(), bytes.size());
    ogg_sync_wrote(&sync, (long)bytes.size());

    ogg_stream_state stream;
    vorbis_info info;
    vorbis_comment comment;
    bool open = false;
    int headerPackets = 0;
    size_t offset = 0;
    auto closeStream = [&]() {
        if (!open) return;
        ogg_stream_clear(&stream);
        vorbis_info_clear(&info);
        vorbis_comment_clear(&comment);
        open = false;
    };

    ogg_page page;
    for (;;) {
        int r = ogg_sync_pageout(&sync, &page);
        if (r == 0) break;
        if (r < 0) continue;  // skipped bytes
        size_t pageLength = (size_t)(page.header_len + page.body_len);
        int serial = ogg_page_serialno(&page);
        if (ogg_page_bos(&page)) {
            closeStream();
            OggLogicalStream s;
            s.serial = serial;
            s.bosFirst = true;
            s.firstByte = offset;
            chain.streams.push_back(s);
            ogg_stream_init(&stream, serial);
            vorbis_info_init(&info);
            vorbis_comment_init(&comment);
            open = true;
            headerPackets = 0;
        }
        offset += pageLength;
        if (chain.streams.empty() || chain.streams.back().serial != serial) {
            bool known = false;
            for (const OggLogicalStream &s : chain.streams) known = known || s.serial == serial;
            if (known) chain.interleaved = true;
            continue;
        }
        OggLogicalStream &s = chain.streams.back();
        if (s.eos) s.pageAfterEos = true;
        s.pages++;
        s.endByte = offset;
        s.lastGranule = ogg_page_granulepos(&page);
        if (ogg_page_eos(&page)) s.eos = true;
        ogg_stream_pagein(&stream, &page);
        bool headerOnPage = false, audioOnPage = false;
        ogg_packet packet;
        while (ogg_stream_packetout(&stream, &packet) == 1) {
            if (headerPackets < 3) {
                if (vorbis_synthesis_headerin(&info, &comment, &packet) == 0) headerPackets++;
                else headerPackets = 99;
                headerOnPage = true;
                if (headerPackets == 3) {
                    s.headersValid = true;
                    s.headersOwnPages = true;
                    s.channels = info.channels;
                    s.rate = info.rate;
                    s.bitrateUpper = info.bitrate_upper;
                    s.bitrateNominal = info.bitrate_nominal;
                    s.bitrateLower = info.bitrate_lower;
                    if (comment.vendor) s.vendor = comment.vendor;
                    for (int i = 0; i < comment.comments; i++)
                        s.comments.emplace_back(comment.user_comments[i], (size_t)comment.comment_lengths[i]);
                }
            } else {
                s.audioPackets++;
                audioOnPage = true;
            }
        }
        if (headerOnPage && audioOnPage) s.headersOwnPages = false;
    }
    closeStream();
    chain.trailingBytes = bytes.size() - offset;
    ogg_sync_clear(&sync);
    return chain;
}

// A connected socket pair: the library writes to serverFd(), a reader thread
// keeps every byte that arrives on the other end.
struct SocketSink {
    SocketSink() {
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds_) != 0) fds_[0] = fds_[1] = -1;
        else reader_ = std::thread([this]() { readAll(); });
    }
    ~SocketSink() { finish(); }
    SocketSink(const SocketSink &) = delete;
    SocketSink &operator=(const SocketSink &) = delete;

    int serverFd() const { return fds_[0]; }
    // Closes the writing end and waits until the reader has seen every byte.
    void finish() {
        if (fds_[0] >= 0) {
            shutdown(fds_[0], SHUT_WR);
        }
        if (reader_.joinable()) reader_.join();
        for (int &fd : fds_) {
            if (fd >= 0) close(fd);
            fd = -1;
        }
    }
    // Makes every further send fail, as a server that went away.
    void breakConnection() {
        if (fds_[1] >= 0) shutdown(fds_[1], SHUT_RDWR);
    }
    std::string bytes() {
        std::lock_guard<std::mutex> l(lock_);
        return bytes_;
    }

private:
    void readAll() {
        char buf[65536];
        for (;;) {
            ssize_t n = read(fds_[1], buf, sizeof buf);
            if (n <= 0) break;
            std::lock_guard<std::mutex> l(lock_);
            bytes_.append(buf, (size_t)n);
        }
    }
    int fds_[2] = {-1, -1};
    std::thread reader_;
    std::mutex lock_;
    std::string bytes_;
};

}  // namespace rtest

#endif
