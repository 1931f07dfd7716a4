// The retrieval checks' segment request over the node's peer endpoint: one vortan/1 exchange on a
// connection of its own, given up when the provider has not answered within `limit`.
#pragma once

#include <chrono>
#include <memory>

#include "features/retrieval_challenge/ports.hpp"

namespace vortan::net::quic {
class PeerNet;
}

namespace vortan::runtime {
class Clock;
}

namespace vortan::features::retrieval_challenge {

inline constexpr std::chrono::milliseconds kSegmentLimit{30'000};

std::shared_ptr<const RetrievalPeer> make_retrieval_peer(std::shared_ptr<net::quic::PeerNet> net,
                                                         std::shared_ptr<const runtime::Clock> clock = nullptr,
                                                         std::chrono::milliseconds limit = kSegmentLimit);

}  // namespace vortan::features::retrieval_challenge
