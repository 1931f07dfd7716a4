// The owner's files: pending uploads first, then storage orders, with their state and the actions
// each offers. Cancelling the unmatched part and publishing a key are confirmed first. A slot
// taken by a provider that never received its shard from this node is named under the status,
// with the check of its holder; so are the open slots that every provider tried refused, with the
// cancellation of the unmatched part.
import { useSignal } from "@preact/signals";
import { formatBytes, formatDate, formatTime, formatUsdg } from "../format";
import { ConfirmDialog, DataTable, Icon, ProgressBar, StatusBadge, useElementWidth, visibleColumns, type BadgeTone, type Column, type IconName } from "../kit";
import type { FileEntry, PendingUpload, StorageOrder } from "../node/views";
import { rentTexts } from "../texts";
import { fileActions, isPendingUpload, unmatchedRefund, uploadActions, type RowAction } from "./entries";

const t = rentTexts.files;
const MISSING = "—";
const NARROW_NAMES_PX = 660;

type FileColumn = Column & { hideAt?: number };

const columns: FileColumn[] = [
  { key: "name", label: t.cols.name },
  { key: "size", label: t.cols.size, align: "right" },
  { key: "created", label: t.cols.created, hideAt: 860, class: "c-created" },
  { key: "expires", label: t.cols.expires },
  { key: "paid", label: t.cols.paid, align: "right", hideAt: 760, class: "c-paid" },
  { key: "providers", label: t.cols.providers, hideAt: 660, class: "c-providers" },
  { key: "status", label: t.cols.status },
  { key: "actions", label: t.cols.actions, align: "right" },
];

// The width from which every column shows.
export const ALL_COLUMNS_PX = Math.max(...columns.map((column) => column.hideAt ?? 0));

const actionLooks: Record<RowAction, { icon: IconName; label: string }> = {
  download: { icon: "download", label: t.download },
  cancel: { icon: "close", label: t.cancelUnmatched },
  public: { icon: "globe", label: t.markPublic },
  copy_link: { icon: "copy", label: t.copyLink },
  cancel_upload: { icon: "close", label: t.cancelUpload },
  retry: { icon: "refresh", label: t.retry },
  remove: { icon: "trash", label: t.remove },
};

const orderBadges: Record<string, [BadgeTone, string]> = {
  stored: ["ok", rentTexts.status.stored],
  matching: ["info", rentTexts.status.matching],
  at_risk: ["danger", rentTexts.status.at_risk],
  expired: ["neutral", rentTexts.status.expired],
  cancelled: ["neutral", rentTexts.status.cancelled],
};

const uploadBadges: Record<string, [BadgeTone, string]> = {
  waiting: ["neutral", rentTexts.pending.waiting],
  preparing: ["info", rentTexts.pending.preparing],
  placing: ["info", rentTexts.pending.placing],
  confirm_metamask: ["warn", rentTexts.pending.confirm_metamask],
  failed: ["danger", rentTexts.pending.failed],
  interrupted: ["warn", rentTexts.pending.interrupted],
};

// A status the tables do not know shows a neutral badge without a label.
function badge(table: Record<string, [BadgeTone, string]>, status: string) {
  const [tone, label] = Object.hasOwn(table, status) ? table[status]! : (["neutral", undefined] as const);
  return <StatusBadge tone={tone} label={label} />;
}

export function cancelConsequence(order: StorageOrder): string {
  return t.cancelConsequence(order.open_slots, formatUsdg(unmatchedRefund(order)), order.matched_slots);
}

export interface FileTableProps {
  files: FileEntry[];
  query?: string;
  emptyText: string;
  ondownload: (order: StorageOrder) => void;
  oncancel: (order: StorageOrder) => Promise<unknown>;
  onpublic: (order: StorageOrder) => Promise<unknown>;
  oncopylink: (order: StorageOrder) => void;
  oncancelupload: (upload: PendingUpload) => void;
  onretry: (upload: PendingUpload) => void;
  onremove: (upload: PendingUpload) => void;
  // Asks the holder of a slot it took without its shard from this node to show that it keeps it.
  oncheckholder: (order: StorageOrder, slot: number) => void;
}

const muted = <span class="muted">{MISSING}</span>;

const exactUsdg = (amount: string) => formatUsdg(amount, { unit: false });

function uploadCell(upload: PendingUpload) {
  return (
    <div class="upload-cell" data-testid="upload-status">
      {badge(uploadBadges, upload.status)}
      {upload.status === "preparing" ? (
        <>
          <span class="num" data-testid="upload-percent">{`${upload.percent}%`}</span>
          <ProgressBar value={upload.percent} max={100} label={t.preparing(upload.name)} />
        </>
      ) : null}
      {/* Whatever the status: an upload kept or withdrawn says why. */}
      {upload.error ? (
        <span class="upload-error" data-testid="upload-error" title={upload.error}>
          {upload.error}
        </span>
      ) : null}
    </div>
  );
}

// The order's badge and, under it, each slot that a provider took without receiving its shard from
// this node, with the check the market allows, and the open slots no provider took after every
// send failed, with the way forward the market gives: cancelling the unmatched part.
// The file's checks so far, once it has had one: the proofs accepted, and the checks missed.
function checksLine(order: StorageOrder) {
  if (order.proofs_accepted === 0 && order.proofs_missed === 0) return null;
  return (
    <small class="num muted file-checks" data-testid="file-checks" title={t.checksHint}>
      {t.proofsAccepted(order.proofs_accepted)}
      {order.proofs_missed > 0 ? <span class="missed">{` · ${t.checksMissed(order.proofs_missed)}`}</span> : null}
    </small>
  );
}

function orderStatusCell(order: StorageOrder, oncheckholder: FileTableProps["oncheckholder"], oncancel: () => void) {
  const stalled = order.stalled_slots;
  const checks = checksLine(order);
  if (order.unsent_slots.length === 0 && stalled.length === 0 && checks === null) return badge(orderBadges, order.status);
  const offersCancel = fileActions(order).includes("cancel");
  return (
    <div class="upload-cell" data-testid="order-status">
      {badge(orderBadges, order.status)}
      {checks}
      {order.unsent_slots.map((entry) => (
        <span class="unsent-slot" data-testid="unsent-slot" key={entry.slot}>
          <span class="upload-error" title={t.unsentSlot(entry.slot, entry.provider)}>
            {t.unsentSlot(entry.slot, entry.provider)}
          </span>
          <button
            type="button"
            class="link"
            data-testid="check-holder"
            onClick={() => oncheckholder(order, entry.slot)}
          >
            {t.checkHolder}
          </button>
        </span>
      ))}
      {stalled.length > 0 && offersCancel ? (
        <span class="unsent-slot" data-testid="stalled-slots">
          <span class="upload-error" title={t.stalledSlots(stalled.length, stalled.some((slot) => slot.retrying))}>
            {t.stalledSlots(stalled.length, stalled.some((slot) => slot.retrying))}
          </span>
          <button type="button" class="link" data-testid="stalled-cancel" onClick={oncancel}>
            {t.cancelUnmatched}
          </button>
        </span>
      ) : null}
    </div>
  );
}

function orderCell(order: StorageOrder, key: string) {
  switch (key) {
    case "expires":
      return order.expires_at === null ? (
        muted
      ) : (
        <div class="two-lines" data-testid="file-expires">
          <span class="num">{formatDate(order.expires_at)}</span>
          <small class="num muted">{formatTime(order.expires_at)}</small>
        </div>
      );
    case "paid":
      // Both sums, always, to the last base unit: a small order's figures are fractions of a cent,
      // and a sum rounded up would tell more than was paid.
      return (
        <div class="two-lines">
          <span class="num" data-testid="file-paid">{exactUsdg(order.paid)}</span>
          <small class="num refund" data-testid="file-refunded">{`+${exactUsdg(order.refunded)}`}</small>
        </div>
      );
    case "providers": {
      const share = order.total_slots === 0 ? 0 : (order.matched_slots / order.total_slots) * 100;
      return (
        <span class="providers num" title={`${order.matched_slots} / ${order.total_slots}`}>
          {`${order.matched_slots}/${order.total_slots}`}
          <span class="track" aria-hidden="true">
            <span style={{ width: `${share}%` }} />
          </span>
        </span>
      );
    }
    default:
      return badge(orderBadges, order.status);
  }
}

export function FileTable(props: FileTableProps) {
  const { files, query = "", emptyText } = props;
  const { ref, width } = useElementWidth<HTMLDivElement>();
  const confirming = useSignal<{ action: "cancel" | "public"; order: StorageOrder } | null>(null);
  const confirmOpen = useSignal(false);

  const run = (entry: FileEntry, action: RowAction) => {
    if (isPendingUpload(entry)) {
      if (action === "cancel_upload") props.oncancelupload(entry);
      else if (action === "retry") props.onretry(entry);
      else if (action === "remove") props.onremove(entry);
      return;
    }
    if (action === "download") props.ondownload(entry);
    else if (action === "copy_link") props.oncopylink(entry);
    else if (action === "cancel" || action === "public") {
      confirming.value = { action, order: entry };
      confirmOpen.value = true;
    }
  };

  const cell = (entry: FileEntry, column: Column) => {
    switch (column.key) {
      case "name":
        return (
          <span class="name">
            <Icon name={entry.name.endsWith(".tar") ? "folder" : "file"} size={16} />
            <strong title={entry.name}>{entry.name}</strong>
            {!isPendingUpload(entry) && entry.is_public ? (
              <span data-testid="public-mark">
                <Icon name="globe" size={14} label={rentTexts.status.public} />
              </span>
            ) : null}
          </span>
        );
      case "size":
        return <span class="num">{formatBytes(entry.size_bytes)}</span>;
      case "created":
        return <span class="num">{formatDate(entry.created_at)}</span>;
      case "actions": {
        const actions = isPendingUpload(entry) ? uploadActions(entry) : fileActions(entry);
        return (
          <span class="acts">
            {actions.map((action) => (
              <button
                type="button"
                key={action}
                class={`act ${action}`}
                aria-label={`${actionLooks[action].label}: ${entry.name}`}
                title={actionLooks[action].label}
                data-testid={`action-${action}`}
                onClick={() => run(entry, action)}
              >
                <Icon name={actionLooks[action].icon} size={15} />
              </button>
            ))}
          </span>
        );
      }
      default:
        if (isPendingUpload(entry)) return column.key === "status" ? uploadCell(entry) : muted;
        if (column.key === "status") return orderStatusCell(entry, props.oncheckholder, () => run(entry, "cancel"));
        return orderCell(entry, column.key);
    }
  };

  const chosen = confirming.value;
  return (
    <div ref={ref} class={width > 0 && width <= NARROW_NAMES_PX ? "files narrow" : "files"}>
      <DataTable
        columns={visibleColumns(columns, width)}
        rows={files}
        rowKey={(entry) => (isPendingUpload(entry) ? `up-${entry.upload_id}` : entry.order_id)}
        rowTestId={(entry) => (isPendingUpload(entry) ? `upload-${entry.upload_id}` : `file-${entry.order_id}`)}
        rowTone={(entry) =>
          (isPendingUpload(entry) ? entry.status === "failed" : entry.status === "at_risk") ? "danger" : undefined
        }
        cell={cell}
        caption={t.caption}
        empty={<span class="muted">{query ? t.noMatch(query) : emptyText}</span>}
      />
      {chosen ? (
        <ConfirmDialog
          open={confirmOpen}
          title={chosen.action === "cancel" ? t.cancelTitle : t.publicTitle}
          consequence={chosen.action === "cancel" ? cancelConsequence(chosen.order) : t.publicConsequence}
          confirmLabel={chosen.action === "cancel" ? t.cancelConfirm : t.publicConfirm}
          onconfirm={() => (chosen.action === "cancel" ? props.oncancel(chosen.order) : props.onpublic(chosen.order))}
        />
      ) : null}
    </div>
  );
}
