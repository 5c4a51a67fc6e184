// The state of a decoding stage built on a liblzma decoder (xz, lzma, lzip):
// the decoder's stream, ended when the state goes, the stage's output block
// (see __archive_read_filter_new_state) and whether the decoder has reached
// the end of its data.
#pragma once

#include <lzma.h>

#include <memory>

struct LzmaStageState {
  lzma_stream stream = LZMA_STREAM_INIT;
  std::unique_ptr<unsigned char[]> out_block;
  bool end_of_data = false;
  LzmaStageState() = default;
  LzmaStageState(const LzmaStageState &) = delete;
  LzmaStageState &operator=(const LzmaStageState &) = delete;
  ~LzmaStageState() { lzma_end(&stream); }
};
