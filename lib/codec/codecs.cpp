// The codec table, and the questions the rest of the library asks it. Adding
// a codec is its file, its row and its key rows: lib/codec/<name>.cpp (in
// lib/CMakeLists.txt) holding its operations and its row; the row's place in
// kCodecs below (with its extern in codec.h); its flag and settings in the
// record (lib/ravlyn.h); its settings as rows of the key table
// (lib/config_keys.cpp; the Encode row's texts name the new value), described
// in tools/config_reference.h, the README's reference regenerated. Nothing
// else names a codec: the connection, the archive, the start-up checks and
// summary read the row.
#include <string.h>

#include "codec.h"

// Set-up order: the MP3 encoder before the Ogg ones; release runs backwards.
// The order is also the order Encode values are matched and listed in.
static const ravlynCodec *const kCodecs[] = {
    &ravlynMp3Codec, &ravlynVorbisCodec, &ravlynFlacCodec, &ravlynAacCodec, &ravlynAacPlusCodec, &ravlynOpusCodec,
};

const ravlynCodec *const *ravlynCodecs(int *count) {
    *count = (int)(sizeof kCodecs / sizeof kCodecs[0]);
    return kCodecs;
}

// The first selected codec decides; a record selects one.
const ravlynCodec *ravlynSelectedCodec(const ravlynGlobals *g) {
    for (const ravlynCodec *codec : kCodecs)
        if (ravlynCodecSelected(g, codec)) return codec;
    return nullptr;
}

static bool encodeMatches(const ravlynCodec *codec, const char *name, const char *encode) {
    if (codec->encodePrefix) return strncmp(encode, name, strlen(name)) == 0;
    return strcmp(encode, name) == 0;
}

const ravlynCodec *ravlynCodecForEncode(const char *encode, const char **spelling) {
    for (const ravlynCodec *codec : kCodecs) {
        for (const char *name : codec->encodeNames) {
            if (!name || !encodeMatches(codec, name, encode)) continue;
            if (spelling) *spelling = name;
            return codec;
        }
    }
    return nullptr;
}

int ravlynSelectCodec(ravlynGlobals *g, const char *encode) {
    const ravlynCodec *chosen = ravlynCodecForEncode(encode, nullptr);
    if (!chosen) return 0;
    for (const ravlynCodec *codec : kCodecs) g->*codec->flag = 0;
    g->*chosen->flag = 1;
    return 1;
}

int ravlynStreamRate(const ravlynGlobals *g) {
    const ravlynCodec *codec = ravlynSelectedCodec(g);
    return codec && codec->fixedRate ? codec->fixedRate : g->currentSamplerate;
}

int ravlynOggFamily(const ravlynGlobals *g) {
    const ravlynCodec *codec = ravlynSelectedCodec(g);
    return codec && codec->endStream;
}
