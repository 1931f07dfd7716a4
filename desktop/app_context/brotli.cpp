/*
 * Decompresses one whole Brotli stream held in memory, looping over a fixed stack buffer and
 * appending each piece to the result, so the decompressed size need not be known beforehand.
 */
#include "app_context/brotli.hpp"

#include <brotli/decode.h>

#include <memory>

namespace vortan::desktop::app_context {

std::string brotli_decompress(std::span<const std::uint8_t> compressed) {
  const std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> decoder(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
  if (!decoder) throw BrotliError("cannot create a Brotli decoder");

  std::string output;
  std::size_t available_in = compressed.size();
  const std::uint8_t* next_in = compressed.data();
  char buffer[16384];
  for (;;) {
    std::size_t available_out = sizeof buffer;
    auto* next_out = reinterpret_cast<std::uint8_t*>(buffer);
    const auto result =
        BrotliDecoderDecompressStream(decoder.get(), &available_in, &next_in, &available_out, &next_out, nullptr);
    // Runs before the result is examined, since the last bytes arrive together with SUCCESS. With
    // 16000 of the 16384 bytes still free, 384 are appended.
    output.append(buffer, sizeof buffer - available_out);
    switch (result) {
      case BROTLI_DECODER_RESULT_SUCCESS:
        if (available_in != 0) throw BrotliError("trailing bytes after the Brotli stream");
        return output;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT:
        // Continues the for loop with an emptied buffer; next_in and available_in keep their
        // position in the input.
        continue;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:
        // The first call already received the entire input, so a request for more means
        // truncation; empty input ends here too.
        throw BrotliError("the Brotli stream is cut short");
      case BROTLI_DECODER_RESULT_ERROR:
        throw BrotliError(std::string("corrupt Brotli stream: ") +
                          BrotliDecoderErrorString(BrotliDecoderGetErrorCode(decoder.get())));
    }
  }
}

}  // namespace vortan::desktop::app_context
