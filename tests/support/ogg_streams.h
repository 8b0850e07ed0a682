// Reads the logical streams of a captured Ogg Opus or Ogg FLAC byte stream
// with libogg: serials, BOS/EOS flags, the codec of each and the comments its
// header carries (OpusTags, or FLAC's VORBIS_COMMENT block).
#ifndef RAVLYN_TEST_OGG_STREAMS_H
#define RAVLYN_TEST_OGG_STREAMS_H

#include <stdint.h>
#include <string.h>

#include <map>
#include <string>
#include <vector>

#include <ogg/ogg.h>

namespace rtest {

// Splits a captured Ogg byte stream into its logical streams and records page flags, codec and
// comments for each. parseOggCodecChain() hands the whole input to libogg, sorts the pages by
// serial number and passes the first packets of each stream to readHeaderPacket(). That recognises
// the codec from the first packet and relies on it when it looks for the comment list in later
// ones.
struct OggCodecStream {
    int serial = 0;
    std::string codec;  // "opus", "flac" or "" when the first packet is neither
    bool bosFirst = false;
    bool eosLast = false;      // the stream's last page carries EOS
    bool pageAfterEos = false;
    int pages = 0;
    // Stays -1 until a page with a granule position of 0 or more arrives.
    int64_t lastGranule = -1;
    std::vector<std::string> comments;
    bool hasComment(const std::string &c) const {
        for (const std::string &x : comments)
            if (x == c) return true;
        return false;
    }
};

struct OggCodecChain {
    std::vector<OggCodecStream> streams;  // in order of their first page
    // Set when a page belongs to a stream other than the one that began last.
    bool interleaved = false;
    size_t trailingBytes = 0;
};

// Needs four readable bytes: 10 01 00 00 gives 0x110, or 272. The casts keep the top byte from
// being shifted into the sign bit of an int.
inline uint32_t oggLittleEndian32(const unsigned char *p) {
    return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

// Vorbis-comment layout shared by OpusTags and FLAC: vendor, count, entries.
inline std::vector<std::string> parseCommentList(const unsigned char *p, size_t n) {
    std::vector<std::string> out;
    if (n < 8) return out;
    size_t vendor = oggLittleEndian32(p);
    // With a 3-byte vendor string the count is at offset 7 and the first entry's length at 11.
    size_t at = 4 + vendor;
    if (at + 4 > n) return out;
    uint32_t count = oggLittleEndian32(p + at);
    at += 4;
    // The count is only an upper limit; a list cut short yields the entries that are there in
    // full.
    for (uint32_t i = 0; i < count && at + 4 <= n; i++) {
        size_t length = oggLittleEndian32(p + at);
        at += 4;
        if (at + length > n) break;
        out.emplace_back((const char *)p + at, length);
        at += length;
    }
    return out;
}

inline void readHeaderPacket(OggCodecStream &s, int index, const ogg_packet &packet) {
    const unsigned char *p = packet.packet;
    size_t n = (size_t)packet.bytes;
    if (index == 0) {
        if (n >= 8 && memcmp(p, "OpusHead", 8) == 0) s.codec = "opus";
        // The literal is split because F is a hex digit and would otherwise be read as part of the
        // \x7f escape.
        if (n >= 5 && memcmp(p, "\x7f" "FLAC", 5) == 0) s.codec = "flac";
        return;
    }
    if (s.codec == "opus" && index == 1 && n >= 8 && memcmp(p, "OpusTags", 8) == 0)
        s.comments = parseCommentList(p + 8, n - 8);
    // FLAC metadata packets: a 4-byte block header, type 4 = VORBIS_COMMENT.
    if (s.codec == "flac" && n >= 4 && (p[0] & 0x7f) == 4) s.comments = parseCommentList(p + 4, n - 4);
}

inline OggCodecChain parseOggCodecChain(const std::string &bytes) {
    OggCodecChain chain;
    ogg_sync_state sync;
    ogg_sync_init(&sync);
    // The extra byte keeps the request above zero for empty input.
    char *buffer = ogg_sync_buffer(&sync, (long)bytes.size() + 1);
    memcpy(buffer, bytes.data(), bytes.size());
    ogg_sync_wrote(&sync, (long)bytes.size());
    std::map<int, size_t> index;
    std::map<int, ogg_stream_state> states;
    std::map<int, int> packetsSeen;
    size_t consumed = 0;
    ogg_page page;
    for (;;) {
        int r = ogg_sync_pageout(&sync, &page);
        if (r == 0) break;
        if (r < 0) continue;
        consumed += (size_t)(page.header_len + page.body_len);
        int serial = ogg_page_serialno(&page);
        if (!index.count(serial)) {
            index[serial] = chain.streams.size();
            chain.streams.push_back(OggCodecStream());
            chain.streams.back().serial = serial;
            chain.streams.back().bosFirst = ogg_page_bos(&page) != 0;
            ogg_stream_init(&states[serial], serial);
        } else if (index[serial] + 1 != chain.streams.size()) {
            chain.interleaved = true;
        }
        // Taken after the push_back above, which may move the vector's elements.
        OggCodecStream &s = chain.streams[index[serial]];
        // Must come before eosLast is overwritten with this page's flag.
        if (s.eosLast) s.pageAfterEos = true;
        s.pages++;
        s.eosLast = ogg_page_eos(&page) != 0;
        if (ogg_page_granulepos(&page) >= 0) s.lastGranule = ogg_page_granulepos(&page);
        ogg_stream_pagein(&states[serial], &page);
        ogg_packet packet;
        while (ogg_stream_packetout(&states[serial], &packet) > 0) {
            int &seen = packetsSeen[serial];
            // FLAC comments may come in any of packets 1 to 7. An audio frame starts with 0xFF, so
            // it is not mistaken for block type 4.
            if (seen < 8) readHeaderPacket(s, seen, packet);
            seen++;
        }
    }
    // Only whole pages were counted, so bytes libogg skipped between pages are included as well.
    chain.trailingBytes = bytes.size() - consumed;
    for (auto &entry : states) ogg_stream_clear(&entry.second);
    ogg_sync_clear(&sync);
    return chain;
}

}  // namespace rtest

#endif
