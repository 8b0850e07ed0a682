// Tests reach a codec's flag through its row, by the Encode value that names
// it, so no test names a flag of the record.
#ifndef RAVLYN_TEST_CODEC_FLAG_H
#define RAVLYN_TEST_CODEC_FLAG_H

#include <stdlib.h>

#include "codec/codec.h"

namespace rtest {

// The record's flag of the codec encode names; a name that selects none ends
// the test program.
inline int &codecFlag(ravlynGlobals *g, const char *encode) {
    const ravlynCodec *codec = ravlynCodecForEncode(encode, nullptr);
    if (!codec) abort();
    return g->*codec->flag;
}

}  // namespace rtest

#endif
