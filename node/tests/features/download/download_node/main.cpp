// An owner's node that downloads one order and exits, for the tests that measure what a download
// costs: it opens the mirror database at the given path, starts a peer endpoint of its own,
// downloads the order into the destination with the file key, and prints the file's length and
// the process's peak resident set in KiB on one line. Exits with 1 when the download fails (its
// error on standard error). With PARTS, its staging files are recorded in that parts ledger, as a
// whole node's are; with FOLDER, the file is the archive of that folder, unpacked as a node unpacks
// an uploaded folder's.
//
//   vortan-download-node-for-tests DB ORDER FILE_KEY_HEX DESTINATION [PARTS [FOLDER]]
#include <cstdio>
#include <fstream>
#include <string>

#include "base/error.hpp"
#include "base/hex.hpp"
#include "base/runtime/clock.hpp"
#include "base/runtime/runtime.hpp"
#include "features/chain_sync/service.hpp"
#include "features/download/adapters/peer.hpp"
#include "features/download/service.hpp"
#include "net/node_key.hpp"
#include "net/quic/peer_net.hpp"
#include "store/db/db.hpp"

namespace {

std::uint64_t peak_resident_kib() {
  std::ifstream status("/proc/self/status");
  std::string word;
  while (status >> word) {
    if (word == "VmHWM:") {
      std::uint64_t kib = 0;
      status >> kib;
      return kib;
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  namespace download = vortan::features::download;
  if (argc < 5 || argc > 7) {
    std::fprintf(stderr, "usage: %s DB ORDER FILE_KEY_HEX DESTINATION [PARTS [FOLDER]]\n", argv[0]);
    return 2;
  }
  try {
    vortan::runtime::Runtime runtime(4);
    auto pool = runtime.block_on(vortan::db::open(argv[1]));
    auto mirror = std::make_shared<vortan::features::chain_sync::ChainSyncService>(
        pool, std::make_shared<const vortan::runtime::SystemClock>(), 0);
    vortan::net::quic::PeerNetOptions options;
    options.quic.idle_timeout = std::chrono::seconds(5);
    auto net = runtime.block_on(vortan::net::quic::start(std::nullopt, vortan::config::NetworkConfig{},
                                                         vortan::net::NodeKey::generate(), nullptr, options));
    auto parts = argc >= 6 ? std::make_shared<const download::PartsLedger>(argv[5]) : nullptr;
    download::DownloadService service(mirror, download::make_shard_fetcher(net), nullptr, nullptr, nullptr,
                                      std::move(parts));
    download::DownloadRequest request;
    request.order_id = std::stoull(argv[2]);
    request.file_key = vortan::hex::parse_hex32(argv[3]);
    request.destination = argv[4];
    if (argc == 7) request.folder = argv[6];
    const auto result = runtime.block_on(service.download_file(request));
    net->close();
    std::printf("%llu %llu\n", static_cast<unsigned long long>(result.bytes),
                static_cast<unsigned long long>(peak_resident_kib()));
  } catch (const vortan::NodeError& error) {
    std::fprintf(stderr, "%s\n", error.display().c_str());
    return 1;
  }
  return 0;
}
