// The wallet: its address and balances, a way to send, and the recent activity that concerns it.
import "./wallet.css";
import { useSignal, type Signal } from "@preact/signals";
import { useEffect } from "preact/hooks";
import { formatDateTime, shorten } from "../format";
import { Button, DataTable, Dialog, StatusBadge, type Column } from "../kit";
import { toastStore } from "../kit/toasts";
import { copyText } from "../node/feedback";
import type { WalletActivityRow } from "../node/views";
import { texts } from "../texts";
import { formatToken, type Token } from "./send";
import { SendDialog } from "./SendDialog";
import { walletStore } from "./store";

const t = texts.wallet;
const MINUS = "\u2212";
const INCOMING = new Set(["received", "refund", "compensation", "payment", "collateral_returned"]);

const columns: Column[] = [
  { key: "when", label: t.cols.when },
  { key: "kind", label: t.cols.kind },
  { key: "amount", label: t.cols.amount, align: "right" },
  { key: "counterparty", label: t.cols.counterparty },
  { key: "tx", label: t.cols.tx },
];

function activityCell(row: WalletActivityRow, column: Column) {
  switch (column.key) {
    case "when":
      return <span class="num">{formatDateTime(row.at)}</span>;
    case "kind":
      return Object.hasOwn(t.kinds, row.kind) ? t.kinds[row.kind as keyof typeof t.kinds] : row.kind;
    case "amount": {
      const incoming = INCOMING.has(row.kind);
      return (
        <span class={incoming ? "amt num" : "amt out num"}>
          {incoming ? "+" : MINUS}
          {formatToken(row.token === "USDG" ? "USDG" : "ETH", row.amount)}
        </span>
      );
    }
    case "counterparty":
      return <span class="num">{row.counterparty ? shorten(row.counterparty) : "—"}</span>;
    default:
      return <span class="num muted">{shorten(row.tx_hash, 10, 6)}</span>;
  }
}

// A balance in large type. Its cell is a fixed share of the row, so a long balance wraps instead of
// running into the next one: the unit goes under the figure, and a figure still too wide breaks
// after one of its digit groups. The digits not shown are dropped, never rounded up: a balance
// shown above what the wallet holds could not be sent.
function Balance({ token, amount, testid }: { token: Token; amount: string; testid: string }) {
  const groups = formatToken(token, amount, { unit: false, round: "down" }).split(",");
  const figure = groups.flatMap((group, index) => (index === 0 ? [group] : [",", <wbr key={index} />, group]));
  return (
    <span class="big num" data-testid={testid}>
      {figure} {token}
    </span>
  );
}

const LOADING = "…";

export function WalletDialog({ open }: { open: Signal<boolean> }) {
  const sendOpen = useSignal(false);
  const isOpen = open.value;
  useEffect(() => {
    // Its failure leaves what was shown before.
    if (isOpen) walletStore.load().catch(() => undefined);
  }, [isOpen]);

  const info = walletStore.info.value;
  const copy = async () => {
    if (info && (await copyText(info.address))) toastStore.ok(t.copied);
  };

  return (
    <>
      <Dialog open={open} title={t.title} width={980} testid="wallet-dialog">
        <div class="wallet">
          {/* Drawn at once with "…" for what has not arrived, so that the dialog keeps its size
              and the Send button its place as the figures come in. */}
          <section class="panel acct" aria-label={t.title} aria-busy={info ? undefined : "true"}>
            <div class="addr-block">
              <span class="lbl">{t.address}</span>
              <div class="addr-row">
                <span class="addr num" data-testid={info ? "wallet-address" : undefined} title={info?.address}>
                  {info?.address ?? LOADING}
                </span>
                <Button variant="ghost" size="s" icon="copy" aria-label={t.copy} disabled={!info} data-testid="copy-address" onClick={copy} />
              </div>
              {info ? (
                <StatusBadge tone={info.kind === "metamask" ? "warn" : "info"} label={info.kind === "metamask" ? t.metamask : t.inNode} />
              ) : (
                <span class="badge-slot" aria-hidden="true">
                  <StatusBadge tone="info" label={t.inNode} />
                </span>
              )}
            </div>
            <div class="bal">
              <span class="lbl">{t.usdg}</span>
              {info ? <Balance token="USDG" amount={info.usdg} testid="balance-usdg" /> : <span class="big num">{LOADING}</span>}
              <span class="hint">{t.usdgHint}</span>
            </div>
            <div class="bal">
              <span class="lbl">{t.eth}</span>
              {info ? <Balance token="ETH" amount={info.eth} testid="balance-eth" /> : <span class="big num">{LOADING}</span>}
              <span class="hint">{t.ethHint}</span>
            </div>
            <div class="send">
              <Button variant="primary" icon="send" disabled={!info} data-testid="open-send" onClick={() => (sendOpen.value = true)}>
                {t.send}
              </Button>
            </div>
          </section>
          <section class="panel tbl" aria-labelledby="wallet-activity">
            <div class="panel-head">
              <h2 id="wallet-activity">{t.activity}</h2>
            </div>
            <DataTable
              columns={columns}
              rows={walletStore.activity.value}
              rowKey={(row) => row.tx_hash}
              cell={activityCell}
              caption={t.activityCaption}
              empty={<span class="muted">{t.empty}</span>}
              maxHeight="320px"
            />
          </section>
        </div>
      </Dialog>
      <SendDialog open={sendOpen} />
    </>
  );
}
