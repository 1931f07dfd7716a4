// The receipts' sender over the node's peer endpoint: one vortan/1 receipt exchange per receipt.
#pragma once

#include <memory>

#include "features/receipts/ports.hpp"

namespace vortan::net::quic {
class PeerNet;
}

namespace vortan::features::receipts {

std::shared_ptr<const ReceiptSender> make_receipt_sender(std::shared_ptr<net::quic::PeerNet> net);

}  // namespace vortan::features::receipts
