import "./kit.css";
import { formatDateTime, formatUsdg } from "../format";
import type { CompensationRecord } from "../node/views";
import { rentTexts } from "../texts";
import { DataTable, type Column } from "./DataTable";

const t = rentTexts.comp;

const columns: Column[] = [
  { key: "when", label: t.cols.when },
  { key: "file", label: t.cols.file },
  { key: "kind", label: t.cols.kind },
  { key: "reason", label: t.cols.reason },
  { key: "amount", label: t.cols.amount, align: "right" },
];

// Unknown kinds and reasons show as empty cells.
const lookup = (table: Readonly<Record<string, string>>, key: string) => (Object.hasOwn(table, key) ? table[key] : "");

function cell(row: CompensationRecord, column: Column) {
  switch (column.key) {
    case "when":
      return <span class="num">{formatDateTime(row.at)}</span>;
    case "file":
      return (
        <>
          {row.file_name}
          {row.slot !== null ? <span class="muted"> {t.slot(row.slot)}</span> : null}
        </>
      );
    case "kind":
      return lookup(t.kinds, row.kind);
    case "reason":
      return <span class="muted">{lookup(t.reasons, row.reason)}</span>;
    default:
      return <span class="num">+{formatUsdg(row.amount)}</span>;
  }
}

export function CompensationTable({ rows, maxHeight }: { rows: CompensationRecord[]; maxHeight?: string }) {
  return (
    <DataTable
      columns={columns}
      rows={rows}
      rowKey={(row) => row.id}
      cell={cell}
      rowTestId={() => "compensation-row"}
      caption={t.caption}
      empty={<span class="muted">{t.empty}</span>}
      maxHeight={maxHeight}
    />
  );
}
