#pragma once
// The encoder's OpenH264 parameters, shared with the benchmark's raw-encoder
// anchor so that both run with the very same settings.

#include <wels/codec_api.h>

namespace zel::encode::detail {

// Fills `p` with the library's defaults for `encoder`, then our values for a
// w x h picture. Returns GetDefaultParams' result code.
int encoder_params(ISVCEncoder& encoder, int w, int h, int bitrate, float max_fps, SEncParamExt& p);

}  // namespace zel::encode::detail
