// The contracts this provider holds, one row per slot, and the withdrawal of the collateral of a
// contract that has ended.
import { useSignal } from "@preact/signals";
import { formatBytes, formatDate, formatTime, formatUsdg } from "../format";
import { Button, ConfirmDialog, DataTable, StatusBadge, useElementWidth, visibleColumns, type BadgeTone, type Column } from "../kit";
import { appState } from "../node/app-state";
import { withToast } from "../node/feedback";
import type { HostContractRow } from "../node/views";
import { texts } from "../texts";
import { HostClient } from "./client";
import { hostStore } from "./store";

const t = texts.host;
const MISSING = "—";

type ContractColumn = Column & { hideAt?: number };

const columns: ContractColumn[] = [
  { key: "order", label: t.cols.order },
  { key: "shard", label: t.cols.shard, align: "right", hideAt: 670, class: "c-shard" },
  { key: "status", label: t.cols.status },
  { key: "collateral", label: t.cols.collateral, align: "right" },
  { key: "earned", label: t.cols.earned, align: "right" },
  { key: "speed", label: t.cols.speed, align: "right", hideAt: 770, class: "c-speed" },
  { key: "rank", label: t.cols.rank, hideAt: 860, class: "c-rank centre" },
  { key: "misses", label: t.cols.misses, class: "centre" },
  { key: "expires", label: t.cols.expires, hideAt: 610, class: "c-expires" },
  { key: "actions", label: t.cols.actions, align: "right" },
];

const looks: Record<string, [BadgeTone, string, string | undefined]> = {
  active: ["ok", t.cStatus.active, undefined],
  missed_once: ["warn", t.cStatus.missed_once, "warn"],
  terminated: ["danger", t.cStatus.terminated, "danger"],
  ended: ["info", t.cStatus.ended, undefined],
  withdrawn: ["neutral", t.cStatus.withdrawn, undefined],
};

const lookOf = (status: string) => (Object.hasOwn(looks, status) ? looks[status]! : (["neutral", undefined, undefined] as const));
const amount = (value: string) => formatUsdg(value, { unit: false });

export function ContractTable() {
  const { ref, width } = useElementWidth<HTMLDivElement>();
  const chosen = useSignal<HostContractRow | null>(null);
  const confirmOpen = useSignal(false);

  const cell = (row: HostContractRow, column: Column) => {
    switch (column.key) {
      case "order":
        return (
          <span>
            <strong title={t.ownerTitle(row.owner)}>{`#${row.order_id}`}</strong>
            <span class="muted">{` / ${row.slot}`}</span>
          </span>
        );
      case "shard":
        return <span class="num">{formatBytes(row.shard_bytes)}</span>;
      case "status": {
        const [tone, label] = lookOf(row.status);
        return <StatusBadge tone={tone} label={label} />;
      }
      case "collateral":
        return (
          <span class="num">
            {amount(row.collateral_remaining)} <small class="muted">{`/ ${amount(row.collateral)}`}</small>
          </span>
        );
      case "earned":
        return <span class="num">{amount(row.earned)}</span>;
      case "speed":
        return <span class="num">{amount(row.speed_reward)}</span>;
      case "rank":
        return <span class="num">{row.speed_rank === null ? MISSING : String(row.speed_rank)}</span>;
      case "misses":
        return <span class={row.miss_count > 0 ? "num misses" : "num"}>{row.miss_count}</span>;
      case "expires":
        return (
          <div class="two-lines" data-testid="contract-ends">
            <span class="num">{formatDate(row.expires_at)}</span>
            <small class="num muted">{formatTime(row.expires_at)}</small>
          </div>
        );
      default:
        return row.withdrawable ? (
          <Button
            size="s"
            aria-label={t.withdrawCollateral}
            data-testid="withdraw-collateral"
            onClick={() => {
              chosen.value = { ...row };
              confirmOpen.value = true;
            }}
          >
            {t.withdrawShort}
          </Button>
        ) : null;
    }
  };

  const withdraw = async () => {
    const row = chosen.value;
    if (!row) return;
    await withToast(
      () => HostClient.withdrawCollateral(row.order_id, row.slot),
      (result) => t.collateralWithdrawn(formatUsdg(result.amount)),
    );
    confirmOpen.value = false;
    await Promise.all([hostStore.refreshContracts(), hostStore.refresh(), appState.refreshKpis()]).catch(() => undefined);
  };

  const picked = chosen.value;
  return (
    <section class="panel contracts" aria-labelledby="contracts-title" data-testid="contract-history">
      <div class="panel-head">
        <h2 id="contracts-title">{t.contracts}</h2>
      </div>
      <div ref={ref}>
        <DataTable
          columns={visibleColumns(columns, width)}
          rows={hostStore.contracts.value}
          rowKey={(row) => `${row.order_id}-${row.slot}`}
          rowTestId={(row) => `contract-${row.order_id}-${row.slot}`}
          rowTone={(row) => lookOf(row.status)[2]}
          cell={cell}
          caption={t.contractsCaption}
          empty={<span class="muted">{t.contractsEmpty}</span>}
        />
      </div>
      {picked ? (
        <ConfirmDialog
          open={confirmOpen}
          tone="primary"
          title={t.withdrawCollTitle}
          consequence={t.withdrawCollConsequence(formatUsdg(picked.collateral_remaining), picked.order_id, picked.slot)}
          confirmLabel={t.withdrawCollateral}
          onconfirm={withdraw}
        />
      ) : null}
    </section>
  );
}
