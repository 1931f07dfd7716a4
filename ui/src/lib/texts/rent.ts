// The words of the renting components: file list, order terms, download progress, compensation
// and challenge lists.
import { plural } from "./plural";

export const rentTexts = {
  status: {
    matching: "Matching",
    stored: "Stored",
    at_risk: "At risk",
    expired: "Expired",
    cancelled: "Cancelled",
    public: "Public",
  },
  files: {
    caption: "Your files and storage contracts",
    cols: {
      name: "Name",
      size: "Size",
      created: "Created",
      expires: "Expires",
      paid: "Paid / refunded",
      providers: "Providers",
      status: "Status",
      actions: "Actions",
    },
    noMatch: (query: string) => `No file name contains “${query}”.`,
    proofsAccepted: (count: number) => `${count} ${plural(count, "proof", "proofs")} accepted`,
    checksMissed: (count: number) => `${count} missed`,
    checksHint: "Proofs of this file the market accepted, and checks that passed their window without one.",
    download: "Download",
    cancelUnmatched: "Cancel unmatched part",
    markPublic: "Make public",
    copyLink: "Copy public link",
    cancelTitle: "Cancel unmatched part?",
    cancelConsequence: (count: number, amount: string, matched: number) =>
      `${count} unmatched ${plural(count, "slot", "slots")} will be cancelled and ${amount} returns to your wallet. Providers can no longer match ${plural(count, "it", "them")}.` +
      (matched > 0
        ? ` The ${matched} matched ${plural(matched, "slot keeps", "slots keep")} storing your file.`
        : " Nothing of this file stays stored."),
    cancelConfirm: "Cancel unmatched part",
    publicTitle: "Make this file public?",
    publicConsequence:
      "The file’s decryption key is published on Arbitrum. Anyone with the link can download and read it for free, and this cannot be undone.",
    publicConfirm: "Publish key",
    cancelUpload: "Cancel upload",
    retry: "Retry",
    remove: "Remove",
    preparing: (name: string) => `Preparing ${name}`,
    unsentSlot: (slot: number, provider: string) =>
      `Slot ${slot + 1} was taken by ${provider}, which never received its shard from this computer.`,
    stalledSlots: (count: number, retrying: boolean) =>
      `${count} ${plural(count, "slot", "slots")} not taken: every provider tried refused ${plural(count, "its shard", "their shards")} or could not be reached` +
      (retrying
        ? ". This computer keeps trying; cancelling the unmatched part returns its payment to your wallet."
        : `, and this computer has stopped sending ${plural(count, "it", "them")} there. Cancelling the unmatched part returns its payment to your wallet.`),
    checkHolder: "Check this provider",
    holderAnswered: "The provider showed that it holds the shard.",
    holderChallenged: "The provider did not answer: a retrieval challenge is open on Arbitrum. Missing it counts against the slot.",
    holderCooldown: "This provider was checked lately; try again after the cooldown.",
  },
  pending: {
    waiting: "Waiting",
    preparing: "Preparing",
    placing: "Placing order",
    confirm_metamask: "Confirm in MetaMask",
    failed: "Failed",
    interrupted: "Interrupted",
  },
  order: {
    pricing: "Price",
    market: "Market price",
    manual: "Set my price",
    slippage: "Slippage",
    priceInput: "Max price",
    priceUnit: "USDG / TB·30d",
    duration: "Duration",
    checks: "Data challenge",
    checksValue: (count: number, interval: string) => `${count}, every ${interval}`,
    files: (count: number) => `${count} files`,
    quote: "Cost estimate",
    providers: "Providers",
    providersHint: (n: number, k: number) => `Any ${k} of ${n} ${plural(k, "rebuilds", "rebuild")} your file`,
    shardCount: "Number of shards",
    shardSize: "Shard size",
    shardSizeValue: (size: string) => `${size} each`,
    totalShards: "Total shard size",
    totalShardsValue: (size: string) => `${size} (3× your file)`,
    gas: "Network fee",
    total: "Total locked (3× redundancy)",
    fittingShort: (fitting: number, all: number) =>
      `Only ${fitting} provider offers fit. The other ${all - fitting} shards wait for new offers; you can cancel them anytime.`,
    slowDelivery: (needed: string, window: string, rate: string) =>
      `At the ${rate} this computer has sent shards at lately, each shard takes about ${needed} to send, longer than the ${window} a provider has to take it. Choose more providers for smaller shards, or a longer duration.`,
    noMarket: (count: number) =>
      `Fewer than ${count} offers fit this order. Set your own price, it will wait on the book.`,
    tips: {
      pricing:
        "Market price: Vortan uses the price that lets enough providers take your file right now. Set my price: you choose it; a lower price waits on the order book until providers accept it.",
      slippage: "How far above the current market price you accept, in case prices move before your order is on-chain.",
      duration:
        "How long your file is kept. You pay for the whole duration now; providers are paid bit by bit while they keep proving they hold your file.",
      providers:
        "How many providers keep your file. Each one holds a different piece (shard), and any third of them can rebuild the file. More providers: safer and faster downloads. At the same price the cost is the same, but filling more providers at market price can cost more.",
      shardCount: "Your file is split into this many shards, one per provider.",
      shardSize: "What each provider stores for you.",
      totalShards:
        "Always 3× your file, however many providers you pick. Thanks to Reed-Solomon erasure coding, any third of the shards brings your whole file back. This is the size you pay for.",
      price: "Price per TB of shards per 30 days. Your cost is this price × total shard size × duration.",
      checks:
        "How often each provider must prove on-chain that it still holds your shard. A provider that misses a challenge pays you from its collateral.",
      gas: "Paid in ETH to the Arbitrum network for the transaction, not to providers. This is an estimate.",
      total:
        "Everything you pay in USDG. It is locked now and paid to providers after each challenge they pass; shards no provider takes are refunded.",
    },
    invalidPrice: "Enter a price above zero.",
    estimated: "Estimated: the exact size is known once the folder is packed.",
  },
  download: {
    providers: "Providers",
    received: (received: number, needed: number) => `${received} of ${needed} shards needed`,
    failed: "The download failed and has ended.",
    states: {
      requested: "Requested",
      delivered: "Delivered",
      mismatch: "Wrong data, skipped",
      timeout: "No answer",
      cancelled: "Not needed",
    },
  },
  comp: {
    caption: "Compensation and refunds",
    cols: {
      when: "When",
      file: "File",
      kind: "Type",
      reason: "Reason",
      amount: "Amount",
    },
    kinds: {
      first_miss: "First miss: 30% collateral",
      second_miss: "Second miss: all collateral",
      period_refund: "Missed period refunded",
      unpaid_refund: "Unpaid remainder refunded",
      retrieval_refund: "Challenge gas refund",
      cancel_refund: "Cancelled slots refunded",
    },
    reasons: {
      missed_proof: "Proof not submitted",
      invalid_proof: "Invalid proof",
      missed_retrieval: "Retrieval unanswered",
      retrieval_opened: "Challenge opened",
      cancelled: "You cancelled",
    },
    slot: (n: number) => `slot ${n}`,
    empty: "No compensation or refunds yet.",
  },
  challenges: {
    caption: "Retrieval challenges",
    cols: {
      file: "File",
      provider: "Provider",
      range: "Bytes asked",
      deadline: "Deadline",
      status: "Status",
    },
    status: {
      open: "Waiting for answer",
      answered: "Answered on-chain",
      missed: "Missed: penalty paid",
    },
    empty: "No retrieval challenges opened.",
  },
} as const;
