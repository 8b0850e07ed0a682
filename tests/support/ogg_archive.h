// The one check that an Ogg archive file is complete, for the unit and the
// end-to-end tests alike.
#ifndef RAVLYN_TEST_OGG_ARCHIVE_H
#define RAVLYN_TEST_OGG_ARCHIVE_H

#include <gtest/gtest.h>

#include <string>

#include "harness.h"
#include "ogg_chain.h"

namespace rtest {

// Expects the file at path to be a complete Ogg archive: its pages parse into
// at least one logical stream, the last ends with its end-of-stream page, no
// page follows an end of stream, no bytes trail the last whole page, and
// oggz-validate accepts it. Returns the chain for the caller's own checks.
inline OggChain expectCompleteOggArchive(const std::string &path) {
    SCOPED_TRACE(path);
    OggChain chain = parseOggChain(readFile(path));
    bool ended = !chain.streams.empty() && chain.streams.back().eos;
    EXPECT_TRUE(ended) << "the last logical stream has no end-of-stream page (" << chain.streams.size()
                       << " streams)";
    for (const OggLogicalStream &s : chain.streams) EXPECT_FALSE(s.pageAfterEos) << "serial " << s.serial;
    EXPECT_EQ(chain.trailingBytes, 0u) << "bytes after the last whole page";
    std::string out, err;
    EXPECT_EQ(runCommand({"oggz-validate", path}, 30, &out, &err), 0) << out << err;
    return chain;
}

}  // namespace rtest

#endif
