// The interface's own English words, one group per area. Counts come in as numbers; amounts,
// sizes, dates and addresses come in already formatted.
import { plural } from "./plural";

// Missed-proof reports that the node's own watch is sending at this moment.
function reportsBeingSent(count: number): string {
  return count === 1
    ? "A missed-proof report is being sent now; its payment shows in the history once it is mined."
    : `${count} missed-proof reports are being sent now; their payments show in the history once they are mined.`;
}

export const texts = {
  common: {
    cancel: "Cancel",
    close: "Close",
  },
  app: {
    title: "Vortan Node",
    sub: "Node",
    nav: {
      rent: "Rent storage",
      host: "Host storage",
    },
    mockBadge: "Mock node",
    mockHint: "Running outside the desktop shell with simulated data.",
    loading: "Connecting to your node…",
    loadFailed: "Your node has not answered yet.",
    retrying: "Trying again on its own every little while.",
    retry: "Try again",
  },
  kpi: {
    node: "Node status",
    online: "Online",
    offline: "Offline",
    // While the chain endpoint turns the node away, as a mail client says it is offline.
    endpointRefusing: "Chain endpoint refusing",
    endpointNotAnswering: "Chain endpoint not answering",
    // The node counts its open peer connections, which close while idle: the line says so, and
    // none open is not a node cut off from its contracts.
    peers: (peers: number, next?: string | null) => {
      const connected = peers === 0 ? "No peer connected now" : `${peers} ${plural(peers, "peer", "peers")} connected`;
      return next ? `${connected} · next check ${next}` : connected;
    },
    market: "24 h average price",
    marketSub: "Volume-weighted · USDG / TB·30d",
    marketLowest: "Lowest offer",
    marketLowestSub: "No matches in 24 h · USDG / TB·30d",
    marketNoneSub: "No offers accepting orders yet",
    active: "Active contracts",
    activeRenterSub: (count: number) => `Provider slots across ${count} ${plural(count, "file", "files")}`,
    activeHostSub: "Shards you are holding",
    spent: "Total spent",
    spentSub: (amount: string) => `${amount} compensation received`,
    earned: "Total earned",
    earnedSub: (amount: string) => `incl. ${amount} speed rewards`,
  },
  rent: {
    title: "Rent storage",
    uploadFile: "Upload file",
    uploadFolder: "Upload folder",
    search: "Search files by name",
    compensation: "Compensation",
    empty: "No files yet. Upload a file or folder to place your first storage order.",
    linkCopied: "Public link copied.",
    copyFailed: (link: string) => `Could not copy the link. Copy it from here: ${link}`,
    retrievalOpen: (count: number) =>
      count === 1
        ? "1 provider is answering a retrieval challenge"
        : `${count} providers are answering retrieval challenges`,
    retrievalOpenBody: "They must put the requested bytes on-chain before the deadline or take a miss.",
    viewChallenges: "View challenges",
    reportsWaiting: (count: number) =>
      count === 1
        ? "A missed-proof report waits for your approval"
        : `${count} missed-proof reports wait for your approval`,
    reportsWaitingBody:
      "MetaMask did not send it: the request was rejected or timed out. The provider's penalty is paid to you only once it is sent. Claim compensation asks MetaMask again.",
    reportsWaitingBodyMany:
      "MetaMask did not send them: the requests were rejected or timed out. The providers' penalties are paid to you only once they are sent. Claim compensation asks MetaMask again, once for each report.",
    cancelled: (amount: string) => `Unmatched part cancelled. ${amount} refunded.`,
    uploadCancelled: (name: string) =>
      `${name}: upload cancelled. Its temporary files are deleted and nothing was charged.`,
    uploadKept: (name: string, why: string) => `${name}: ${why}`,
    uploadRemoved: (name: string) => `${name} removed.`,
    publicDone: "File is public. Link copied to clipboard.",
    publicNoCopy: (link: string) => `File is public, but the link could not be copied. Copy it from here: ${link}`,
  },
  upload: {
    title: "New storage order",
    description: "Your file is encrypted on this machine before any provider sees it.",
    reading: "Reading the size…",
    place: "Place order",
    placed: (id: string) => `Order #${id} placed. Shards are on their way to providers.`,
    invalidPrice: "Enter a price above zero.",
    priceUnit: "USDG / TB·30d",
    balance: "Wallet balance",
    // The node's own refusal of an order the wallet cannot pay, told before the click.
    notEnough: (total: string, balance: string) =>
      `Not enough USDG for this order: it locks ${total} and the wallet has ${balance}.`,
  },
  download: {
    title: "Downloading",
    savedTitle: "Downloaded",
    failedTitle: "Could not download",
    done: (path: string) => `Saved to ${path}`,
  },
  comp: {
    title: "Compensation and refunds",
    description:
      "Penalties paid to you when a provider misses, and refunds of unused money. Everything arrives in your wallet on-chain.",
    tabs: {
      history: "History",
      challenges: "Retrieval challenges",
    },
    claim: "Claim compensation",
    claimHint: "Reports overdue proofs on your files so penalties are paid out now.",
    nothingToClaim: "Nothing to claim: no proof is overdue on your files and no retrieval challenge is open.",
    // `sending`: reports the node's own watch was sending at that moment, which this claim left to it.
    claimed: (count: number, amount: string, sending = 0) =>
      count === 0 && sending === 0
        ? "Nothing overdue to report."
        : [count === 0 ? "" : `Reported ${count} missed ${plural(count, "proof", "proofs")}. ${amount} received.`, sending === 0 ? "" : reportsBeingSent(sending)]
            .filter((part) => part !== "")
            .join(" "),
    sendingNow: reportsBeingSent,
    // Reports whose send failed (no ETH for gas, a refusing endpoint), also of orders that have ended:
    // `reason` is the node's sentence for why the oldest was not sent.
    unsentWaiting: (count: number, reason: string | null) =>
      [count === 1 ? "A missed-proof report waits to be sent." : `${count} missed-proof reports wait to be sent.`, reason ?? ""]
        .filter((part) => part !== "")
        .join(" "),
    // A claim that could not send every report due: `reason` is the node's sentence for why.
    notSent: (count: number, amount: string, reason: string) =>
      `${
        count === 0
          ? "No missed-proof report could be sent."
          : `Reported ${count} missed ${plural(count, "proof", "proofs")}. ${amount} received. Not every report could be sent.`
      } ${reason} Reports not sent are kept, and Claim compensation tries them again.`,
  },
  host: {
    title: "Host storage",
    metamaskTitle: "Hosting needs a wallet created or imported in the node",
    metamaskBody:
      "Hosting signs a proof at every check without asking you, and MetaMask needs a click for each signature. Renting keeps working with MetaMask. To host, set up an in-node wallet.",
    wslTitle: "Install WSL to host on Windows",
    wslBody:
      "Storage proofs are generated by a Linux prover. Vortan runs it inside WSL for you; you never need to open WSL yourself. Open PowerShell as administrator, run “wsl --install”, restart, then reopen Vortan.",
    wslGuide: "Open setup guide",
    alertTitle: (count: number) => (count === 1 ? "A proof has a problem" : `${count} proofs have problems`),
    // An alert with a deadline (a retrieval check, a late proof) is shown with it: the time left to act.
    alertDeadline: (when: string) => `Deadline ${when}`,
    // The notice's title when it holds more than proofs: each kind counted by its own name.
    alertParts: {
      terminated: (count: number) => (count === 1 ? "A contract was terminated" : `${count} contracts were terminated`),
      folder: "The storage folder cannot be used",
      webrtc: "New shards cannot come in",
      retrieval: (count: number) => (count === 1 ? "A retrieval check is open" : `${count} retrieval checks are open`),
    },
    folderUnusable: "The figures of this folder come back once the node can read it again.",
    storage: "Storage",
    storageEmpty: "Choose a folder on a disk with free space. Shards you hold are kept there.",
    chooseFolder: "Choose folder",
    change: "Change",
    remove: "Remove",
    used: "Used",
    allocated: "Allocated",
    diskFree: (size: string) => `${size} free on disk`,
    disk: "Disk",
    diskSpace: (free: string, total: string) => `${free} free of ${total}`,
    folder: "Folder",
    browse: "Browse…",
    allocate: "Allocate",
    gb: "GB",
    save: "Save location",
    storageSaved: "Storage location saved.",
    removeTitle: "Remove storage location?",
    removeConsequence: (count: number, amount: string) =>
      count === 0
        ? "No active contract keeps shards here. Hosting is switched off until you choose a new folder."
        : `${count} active ${plural(count, "contract", "contracts")} keep shards in this folder. Without them your node misses the next proofs: the first miss sends 30% of collateral to the data owner, the second sends all of it (${amount} at risk). Hosting is switched off.`,
    removeConfirm: "Remove location",
    removed: "Storage location removed. Hosting is off.",
    hosting: "Hosting",
    hostingDesc: "Hold shards for others and earn USDG each time you prove you still hold them.",
    hostingOn: "Hosting is on.",
    hostingOff: "Hosting is off.",
    hostingOffKept: "Hosting is off. The contracts you hold are still proven until they end.",
    offTitle: "Switch hosting off?",
    offConsequence: (contracts: string[]) =>
      `No new contract will come to you: your offer leaves automatic matching. ${contracts.length === 1 ? "This contract keeps" : `These ${contracts.length} contracts keep`} being proven and served until ${contracts.length === 1 ? "it ends" : "they end"}: ${contracts.join(", ")}.`,
    offConfirm: "Switch off",
    contractName: (order: string, slot: number) => `order ${order} slot ${slot}`,
    pausedTitle: "Hosting is paused",
    pausedBody: "Unlock your wallet so that the node can sign the proofs that are due.",
    folderAbsolute: "Enter a full path, starting at the root of a disk.",
    shardsGoTo: (path: string) => `Shards are kept in ${path}`,
    lastProof: (time: string, ok: boolean, sent = true) =>
      ok ? `Last proof accepted ${time}.` : sent ? `Last proof failed ${time}.` : `Check missed ${time}: no proof was sent for it.`,
    offer: "Your offer",
    offerNone: "Not on the order book yet.",
    offerNeedsStorage: "Choose a storage folder first.",
    price: "Min price",
    capacity: "Capacity",
    capacityInvalid: "Enter a capacity above zero.",
    capacityTooBig: (size: string) => `At most ${size}, the free space of your storage folder.`,
    capacityAboveOffer: (size: string) => `At most ${size}, the capacity your offer stands for now.`,
    maxDuration: "Max duration",
    tolerance: "Price tolerance",
    toleranceHint: "How far below your price an order may pay and still match.",
    preview: "Per contract using all capacity for the max duration",
    collateral: "Collateral to lock",
    revenue: "Revenue",
    revenueRange: (low: string, high: string) => `${low} to ${high}`,
    revenueHint:
      "Low end: 75% share at your lowest accepted price. High end: with the speed reward for the fastest third.",
    gas: "Network fee",
    postOffer: "Post offer",
    updateOffer: "Update offer",
    withdrawOffer: "Withdraw offer",
    posted: "Offer posted on the order book.",
    // Follows `posted` when the node kept an offer asked with Auto-match out of automatic matching.
    postedHostingOff:
      "Hosting is off, so your offer stays out of automatic matching. Switch hosting on and it is matched again.",
    withdrawn: "Offer withdrawn. Existing contracts keep running.",
    withdrawTitle: "Withdraw your offer?",
    withdrawConsequence:
      "Your offer leaves the order book and no new orders will match you. Contracts you already hold keep running and keep their collateral locked.",
    autoMatch: "Auto-match",
    autoMatchDesc: "Orders that fit your offer are matched automatically.",
    autoOn: "Auto-match is on.",
    autoOff: "Auto-match is off. You will not receive new contracts.",
    autoMatchNeedsFolder:
      "Your offer stays out of automatic matching while the storage folder cannot be used. Put the folder back where it was, or reconnect its disk, and the offer is matched again by itself.",
    contracts: "Contract history",
    contractsCaption: "Storage contracts you hold",
    cols: {
      order: "Order / slot",
      shard: "Shard",
      status: "Status",
      collateral: "Collateral left",
      earned: "Earned",
      speed: "Speed reward",
      rank: "Speed rank",
      misses: "Misses",
      expires: "Ends",
      actions: "",
    },
    cStatus: {
      active: "Active",
      missed_once: "Missed once",
      terminated: "Terminated",
      ended: "Ended",
      withdrawn: "Withdrawn",
    },
    noRank: "—",
    withdrawCollateral: "Withdraw collateral",
    withdrawShort: "Withdraw",
    ownerTitle: (address: string) => `Data owner ${address}`,
    withdrawCollTitle: "Withdraw collateral?",
    withdrawCollConsequence: (amount: string, order: string, slot: number) =>
      `${amount} of collateral for order #${order}, slot ${slot} returns to your wallet. The contract is closed for good and its shard can be deleted.`,
    collateralWithdrawn: (amount: string) => `${amount} returned to your wallet.`,
    contractsEmpty: "No contracts yet. Post an offer with auto-match on to receive shards.",
  },
  wallet: {
    title: "Wallet",
    open: "Open the wallet",
    address: "Address",
    copy: "Copy address",
    copied: "Address copied.",
    inNode: "In-node wallet",
    metamask: "MetaMask",
    usdg: "USDG balance",
    usdgHint: "Pays for storage, collateral and penalties.",
    eth: "ETH balance",
    ethHint: "Pays network gas only.",
    send: "Send",
    activity: "Activity",
    activityCaption: "Recent wallet activity",
    cols: {
      when: "When",
      kind: "Type",
      amount: "Amount",
      counterparty: "Counterparty",
      tx: "Transaction",
    },
    kinds: {
      sent: "Sent",
      received: "Received",
      order_locked: "Order locked",
      refund: "Refund",
      compensation: "Compensation",
      payment: "Storage payment",
      collateral_locked: "Collateral locked",
      collateral_returned: "Collateral returned",
    },
    empty: "No activity yet.",
    sendTitle: "Send tokens",
    token: "Token",
    to: "Recipient address",
    amount: "Amount",
    review: "Review",
    invalidAddress: "Enter a 0x address with 40 hex characters.",
    invalidAmount: "Enter an amount above zero.",
    balance: (amount: string) => `Balance: ${amount}`,
    max: "Max",
    aboveBalance: "More than the wallet holds.",
    confirmTitle: "Send now?",
    confirmConsequence: (amount: string, recipient: string, fee: string) =>
      `${amount} goes to ${recipient}. Transfers on Arbitrum cannot be reversed. Network fee about ${fee}.`,
    sent: (amount: string) => `${amount} sent.`,
  },
  onboarding: {
    title: "Set up Vortan Node",
    intro: "Two quick steps: a wallet with one password, then 12 words to back it up.",
    steps: {
      wallet: "Wallet",
      backup: "Back up",
      done: "Done",
    },
    walletTitle: "Choose a wallet",
    walletIntro: "All storage payments are in USDG on Arbitrum. Network fees are paid in ETH.",
    create: "Create a new wallet",
    createDesc: "Kept encrypted on this computer. Needed for hosting.",
    import: "Import a wallet",
    importDesc: "Use your 12 words or a private key.",
    metamask: "Connect MetaMask",
    metamaskDesc: "Sign in your browser. Renting only: hosting needs an in-node wallet.",
    password: "Password",
    passwordHint: "Unlocks Vortan on this computer. At least 8 characters.",
    passwordAgain: "Repeat password",
    passwordShort: "Use at least 8 characters.",
    passwordMismatch: "Passwords do not match.",
    createBtn: "Create wallet",
    secretInput: "12 words or private key",
    secretPlaceholder: "Words separated by spaces, or a 0x private key",
    importBtn: "Import wallet",
    mmWaiting: "Waiting for MetaMask in your browser…",
    mmOpened: "We opened this page in your browser. Approve the connection in MetaMask there.",
    mmNever: "Vortan never asks for your MetaMask recovery phrase.",
    mmBtn: "Open MetaMask in browser",
    connected: (address: string) => `Wallet ready: ${address}`,
    mmConnected: (address: string) => `MetaMask connected: ${address}`,
    filesTitle: "Protect your files",
    filesBody: "Vortan encrypts your files with a key made from 12 new words. Your password unlocks it on this computer.",
    filesBtn: "Create my 12 words",
    filesRestore: "I already have 12 words for my Vortan files",
    filesNew: "Create new 12 words instead",
    filesPhrase: "Your 12 words",
    filesPlaceholder: "12 words separated by spaces",
    filesRestoreBtn: "Restore my files",
    back: "Back",
    next: "Continue",
    backupTitle: "Write down your 12 words",
    backupBody: "These 12 words restore your wallet and all your files on a new computer.",
    backupBodyMetamask: "These 12 words restore all your files on a new computer. They hold no funds.",
    backupWarn: "Write them on paper. Anyone who has them can take over. Once you have confirmed them, they are never shown again.",
    phraseSaved: "I wrote these 12 words down",
    quizTitle: "Check your 12 words",
    quizBody: "Type these words from your list.",
    quizResume: "Welcome back. Type these words from the list you wrote down to finish setup.",
    word: (n: number) => `Word #${n}`,
    confirmBtn: "Confirm",
    quizWrong: "These words do not match your list. Check the numbers and try again.",
    quizWrongWords: (positions: number[]) =>
      positions.length === 1
        ? `Word #${positions[0]} does not match your list. Check it and try again.`
        : `Words ${positions.map((n) => `#${n}`).join(" and ")} do not match your list. Check them and try again.`,
    showAgain: "Show the words again",
    lostWords: "Lost the words? Create a new wallet",
    lostWordsMetamask: "Lost the words? Create new 12 words",
    startOverTitle: "Start over with a new wallet?",
    startOverFilesTitle: "Start over with new 12 words?",
    startOverWarn: (address: string) =>
      `The wallet ${address} will be abandoned. Anything sent to it can only be recovered with its 12 words. A new wallet with new 12 words takes its place.`,
    startOverFilesWarn:
      "Your files phrase is replaced by new 12 words. No file was uploaded with the old one, so nothing is lost.",
    startOverBtn: "Create a new wallet",
    startOverFilesBtn: "Create new 12 words",
    doneTitle: "You are ready",
    doneBody: "Your node is set up. Rent storage right away; turn hosting on later from Host storage.",
    doneBodyMetamask: "Your node is set up. Rent storage right away.",
    summaryWallet: "Wallet",
    summaryCreated: "12 words written down and checked",
    summaryImported: "Your 12 words or key are your backup",
    summaryConfirmed: "Backup confirmed",
    finish: "Open Vortan",
  },
  unlock: {
    title: "Unlock Vortan Node",
    intro: "Enter your password to unlock your wallet and your files.",
    proofsDue: "Proofs are due for the contracts you host: unlock so that your node can sign them before their window closes.",
    missedWhileLocked: (time: string) =>
      `A check was missed at ${time}: no proof could be signed while the wallet was locked, and the market counted it against your contracts. Unlock now so that the next proofs are signed in time.`,
    introMetamask: "Enter your password to unlock your files.",
    password: "Password",
    unlock: "Unlock",
    wrong: "Wrong password. Try again.",
    forgot: "Forgot your password? Use your 12 words",
    restoreTitle: "Choose a new password",
    restoreBody:
      "Type the 12 words of this wallet (or its private key) to prove it is yours, then choose a new password.",
    restoreBodyMetamask: "Type the 12 words of your Vortan files to prove they are yours, then choose a new password.",
    secret: "12 words or private key",
    filesPhrase: "Your 12 words",
    secretPlaceholder: "Words separated by spaces",
    newPassword: "New password",
    newPassword2: "Repeat new password",
    restore: "Set password and unlock",
    restored: "New password set.",
    backToPassword: "I remember my password",
    lostWordsToo: "Lost the words too? Start over with a new wallet",
    lostWordsTooMetamask: "Lost the words too? Create new 12 words",
  },
  bridge: {
    title: {
      metamask_tx: "Confirm the transaction in MetaMask",
      metamask_sign: "Sign in MetaMask",
      metamask_connect: "Connect MetaMask",
    },
    body: "Vortan opened this page in your browser. If no browser window opened, open this address in the browser where MetaMask is installed:",
    address: "Page address",
    copy: "Copy address",
    copied: "Address copied.",
    copyFailed: "Could not copy. Select the address and copy it by hand.",
  },
  errors: {
    generic: "Something went wrong. Try again.",
    noShell: "The desktop shell is not available.",
  },
} as const;
