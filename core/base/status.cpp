/*
 * Turns a DecodeStatus into one line of text: describe supplies the wording, and status_text
 * appends block and position only for the errors that stream_error accepts, those met while
 * decoding the coded stream.
 */
#include "core/base/status.h"

namespace qpk {

// The switch has no default, so a compiler that warns about unhandled enumerators can point out a
// new DecodeError; a value without a case reaches the final return.
const char* describe(DecodeError error) {
  switch (error) {
    case DecodeError::ok: return "ok";
    case DecodeError::truncated_header: return "archive ends inside its header";
    case DecodeError::bad_type_code: return "unknown file type code in header";
    case DecodeError::bad_dict_limit: return "dictionary size in header is not one this format writes";
    case DecodeError::bad_mode: return "mode in header is not 1 to 4";
    case DecodeError::empty_stored_name: return "stored file name is empty";
    case DecodeError::unsafe_stored_name: return "stored file name cannot be a file name";
    case DecodeError::length_too_large: return "stored length is larger than the coded stream can hold";
    case DecodeError::phrase_index_out_of_range: return "phrase index out of range";
    case DecodeError::copy_past_block_end: return "phrase copy runs past the end of the block";
    case DecodeError::bad_literal: return "code word at the end of a block is not a literal";
    case DecodeError::stream_ended_early: return "coded stream ends before the file is complete";
  }
  return "unknown error";
}

// A new error that has a place in the stream must be listed here, or status_text leaves its
// position out.
bool stream_error(DecodeError error) {
  return error == DecodeError::phrase_index_out_of_range || error == DecodeError::copy_past_block_end ||
         error == DecodeError::bad_literal || error == DecodeError::stream_ended_early;
}

std::string status_text(const DecodeStatus& status) {
  std::string text = describe(status.error);
  if (stream_error(status.error)) {
    text += " (block " + std::to_string(status.block) + ", position " + std::to_string(status.position) + ")";
  }
  return text;
}

}  // namespace qpk
