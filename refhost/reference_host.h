// The reference host as a library (librasterin-host): everything a program
// needs to run the filter without writing a host of its own, or to borrow
// parts of one.
//
//   memory service     SYSNativeAlloc ... SYSNativeFree, defined here, with
//                      accounting (memory_service.h)
//   option service     UTGetGlobalOption, UTGetOption, option sets (option_service.h)
//   XMP service        XMPSPutDocPropsImp, defined here (rasterin/host_services.h)
//   HostFile           over a file or a memory buffer, byte-range streams
//                      (type 8) and decoding streams (type 19) created from
//                      them (streams.h); any storage of the program's own
//                      becomes such a HostFile through StreamImpl and
//                      WrapStream (decoder_streams.h)
//   decoder streams    CCITT modified Huffman, T.4 and T.6, and Deflate
//                      (decoder_streams.h)
//   callbacks          trampolines into a CallbackSink, the longjmp bail-out
//                      guard (callback_table.h)
//   driver             the calling order over one file (driver.h), for the
//                      linked filter (linked_filter.h) or a dlopen'ed one
//   renderer           callbacks turned into pages and properties
//                      (renderer.h, property_list.h), written as PNG or PAM
//                      (image_writer.h)
//
// The services are thread-safe; one FilterSession (one filter instance) is
// used by one thread at a time.
#pragma once

#include "rasterin/host_services.h"
#include "refhost/callback_table.h"
#include "refhost/decoder_streams.h"
#include "refhost/driver.h"
#include "refhost/image_writer.h"
#include "refhost/memory_service.h"
#include "refhost/option_service.h"
#include "refhost/property_list.h"
#include "refhost/renderer.h"
#include "refhost/streams.h"
