import "./kit.css";
import { formatDateTime, shorten } from "../format";
import type { RetrievalChallengeRecord } from "../node/views";
import { rentTexts } from "../texts";
import { DataTable, type Column } from "./DataTable";
import { StatusBadge, type BadgeTone } from "./StatusBadge";

const t = rentTexts.challenges;
const LEAF_BYTES = 32;

const columns: Column[] = [
  { key: "file", label: t.cols.file },
  { key: "provider", label: t.cols.provider },
  { key: "range", label: t.cols.range, align: "right" },
  { key: "deadline", label: t.cols.deadline },
  { key: "status", label: t.cols.status },
];

const tones: Record<string, BadgeTone> = { open: "warn", answered: "ok", missed: "danger" };

function cell(row: RetrievalChallengeRecord, column: Column) {
  switch (column.key) {
    case "file":
      return row.file_name;
    case "provider":
      return <span class="num">{shorten(row.provider)}</span>;
    case "range":
      // A plain byte count: the leaves asked for are few and their exact size matters.
      return <span class="num">{row.leaf_count * LEAF_BYTES} B</span>;
    case "deadline":
      return <span class="num">{formatDateTime(row.deadline)}</span>;
    default: {
      const known = Object.hasOwn(t.status, row.status);
      return <StatusBadge tone={tones[row.status] ?? "neutral"} label={known ? t.status[row.status] : ""} />;
    }
  }
}

export function ChallengesTable({ rows, maxHeight }: { rows: RetrievalChallengeRecord[]; maxHeight?: string }) {
  return (
    <DataTable
      columns={columns}
      rows={rows}
      rowKey={(row) => row.challenge_id}
      cell={cell}
      rowTestId={(row) => `challenge-${row.status}`}
      caption={t.caption}
      empty={<span class="muted">{t.empty}</span>}
      maxHeight={maxHeight}
    />
  );
}
