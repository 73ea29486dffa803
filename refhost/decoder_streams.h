// Decoding streams (create type 19): the source is a byte-range stream, the
// result yields decoded bytes through read and accepts seeks to any position
// (forward by decoding on, backward by restarting). Each returns null on a
// parameter block it cannot serve.
#pragma once

#include "rasterin/host_file.h"
#include "rasterin/records.h"

namespace refhost {

// Method 1: zlib/Deflate data.
HostFile* CreateDeflateStream(const DecoderParams& params);
// Method 11: CCITT modified Huffman, T.4, T.6; rows of (width + 7) / 8 bytes.
// A row that cannot be decoded makes that read fail with -9.
HostFile* CreateCcittStream(const DecoderParams& params);

}  // namespace refhost
