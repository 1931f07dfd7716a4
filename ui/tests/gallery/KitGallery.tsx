// The kit's components in the states the browser tests look at.
import { useSignal } from "@preact/signals";
import {
  Alert,
  Button,
  ChallengesTable,
  CompensationTable,
  ConfirmDialog,
  DataTable,
  Dialog,
  Icon,
  iconNames,
  KpiCard,
  KpiRow,
  Logo,
  ProgressBar,
  SegmentedControl,
  SelectField,
  StatusBadge,
  Switch,
  TextField,
  ToastStack,
  toastStore,
  Tooltip,
} from "../../src/lib/kit";
import { sampleChallenges, sampleCompensations } from "../../src/lib/mock/sample";

declare global {
  interface Window {
    __galleryClicks: string[];
    __galleryConfirms: number;
    // Ends the confirm dialog's action in progress; the action waits for it, so a test sees its
    // busy state for as long as it needs, however slow the machine.
    __galleryEndConfirm: () => void;
  }
}

window.__galleryClicks = [];
window.__galleryConfirms = 0;
let endConfirm = () => {};
window.__galleryEndConfirm = () => endConfirm();

// A compensation without a slot, and a challenge of 128 leaves, beside the sample rows.
const compensations = [
  ...sampleCompensations().slice(0, 2),
  { ...sampleCompensations()[0]!, id: "no-slot", slot: null, file_name: "no-slot.pdf", kind: "unknown_kind" },
];
const challenges = [...sampleChallenges(), { ...sampleChallenges()[0]!, challenge_id: "leaves-128", leaf_count: 128, status: "answered" as const }];
const clicked = (name: string) => () => window.__galleryClicks.push(name);

export function KitGallery() {
  const text = useSignal("");
  const dialogOpen = useSignal(false);
  const confirmOpen = useSignal(false);
  const segment = useSignal("ladder");
  const duration = useSignal(25_920);
  const hosting = useSignal(false);
  return (
    <main style={{ padding: "40px 24px", display: "grid", gap: "16px" }}>
      <section data-testid="buttons" style={{ display: "flex", gap: "8px", flexWrap: "wrap" }}>
        <Button data-testid="plain" onClick={clicked("plain")}>
          Plain
        </Button>
        <Button variant="primary" icon="upload" data-testid="primary" onClick={clicked("primary")}>
          Upload file
        </Button>
        <Button variant="primary" busy data-testid="busy-no-icon" onClick={clicked("busy-no-icon")}>
          Saving
        </Button>
        <Button icon="refresh" size="s" busy data-testid="busy-icon" onClick={clicked("busy-icon")}>
          Refresh
        </Button>
        <Button variant="danger" disabled data-testid="disabled" onClick={clicked("disabled")}>
          Remove
        </Button>
        <Button variant="ghost" href="#linked" busy icon="external" data-testid="link">
          Open setup guide
        </Button>
        <Button aria-pressed="true" icon="book" data-testid="pressed">
          Order book
        </Button>
      </section>
      <section data-testid="fields" style={{ display: "grid", gridTemplateColumns: "repeat(3, 240px)", gap: "16px" }}>
        <TextField label="Both" hint="A hint" error="An error" data-testid="field-both" />
        <TextField label="Hint only" hint="Just a hint" data-testid="field-hint" />
        <TextField label="Amount" value={text} suffix="USDG" tip="What you send." data-testid="field-bound" />
        <SelectField
          label="Duration"
          value={duration}
          testid="select"
          aside="90 days"
          options={[
            { value: 12, label: "1 hour · For fast demo", accent: true },
            { value: 25_920, label: "90 days" },
          ]}
        />
      </section>
      <p data-testid="bound-value">{text.value}</p>
      <div>
        <SegmentedControl
          label="Order book view"
          value={segment}
          testid="segments"
          options={[
            { value: "ladder", label: "Ladder" },
            { value: "chart", label: "Chart" },
          ]}
        />
      </div>
      <Switch label="Hosting" description="Hold shards for others." checked={hosting} testid="switch" />
      <Switch label="Disabled" disabled testid="switch-disabled" />
      <section data-testid="bars" style={{ display: "grid", gap: "8px", width: "200px" }}>
        <ProgressBar label="zero max" value={0.5} max={0} />
        <ProgressBar label="over max" value={150} max={100} />
        <ProgressBar label="below zero" value={-3} max={10} />
        <ProgressBar label="a third" value={1} max={3} />
      </section>
      <Alert tone="warn" title="A proof has a problem" live testid="alert-warn" actions={<Button size="s">View</Button>}>
        Some text.
      </Alert>
      <Alert tone="ok" title="Wallet ready" testid="alert-ok" />
      <div style={{ display: "flex", gap: "8px" }}>
        <StatusBadge tone="ok" label="Stored" />
        <StatusBadge label="Expired" />
      </div>
      <KpiRow>
        <KpiCard label="Node status" value="Online" sub="4 peers" icon="activity" tone="ok" testid="kpi-node" />
        <KpiCard label="Total spent" value="1.50 USDG" icon="coin" accent="sun" testid="kpi-spent" />
        <KpiCard label="Active contracts" value="3" icon="rent" />
        <KpiCard label="24 h average price" value="—" icon="book" tone="danger" />
      </KpiRow>
      <div class="panel panel-body" data-testid="panel">
        Panel
      </div>
      <div style={{ display: "flex", gap: "16px", alignItems: "center" }}>
        <Logo />
        <Logo size={40} wordmark={false} />
        <span style={{ background: "#083d91", padding: "8px" }}>
          <Logo size={26} tone="light" sub="Node" />
        </span>
      </div>
      <div data-testid="icons" style={{ display: "flex", gap: "6px", flexWrap: "wrap" }}>
        {iconNames.map((name) => (
          <Icon name={name} size={20} label={name} key={name} />
        ))}
        <Icon name="no-such-icon" />
      </div>
      <section data-testid="dialogs" style={{ display: "flex", gap: "8px" }}>
        <Button data-testid="open-dialog" onClick={() => (dialogOpen.value = true)}>
          Open dialog
        </Button>
        <Button data-testid="open-confirm" onClick={() => (confirmOpen.value = true)}>
          Open confirm
        </Button>
      </section>
      <Dialog
        open={dialogOpen}
        title="A dialog"
        description="With a line under its title."
        testid="gallery-dialog"
        onclose={clicked("dialog-closed")}
        footer={<Button onClick={() => (dialogOpen.value = false)} data-testid="close-from-outside">Done</Button>}
      >
        <p data-testid="dialog-content">Dialog content</p>
      </Dialog>
      <ConfirmDialog
        open={confirmOpen}
        title="Remove it?"
        consequence="It goes for good."
        confirmLabel="Remove"
        onconfirm={async () => {
          window.__galleryConfirms += 1;
          await new Promise<void>((done) => (endConfirm = done));
          // The first attempt fails, the second succeeds.
          if (window.__galleryConfirms === 1) throw new Error("refused");
        }}
      />
      <section data-testid="toast-buttons" style={{ display: "flex", gap: "8px" }}>
        {(["ok", "info", "error"] as const).map((kind) => (
          <Button key={kind} data-testid={`push-${kind}`} onClick={() => toastStore.push(kind, `${kind} toast`)}>
            Push {kind}
          </Button>
        ))}
      </section>
      <ToastStack />
      <section data-testid="empty-table">
        <DataTable columns={[{ key: "a", label: "A" }, { key: "b", label: "B" }, { key: "c", label: "C" }]} rows={[]} rowKey={String} cell={() => null} caption="Empty" />
      </section>
      <section data-testid="compensations">
        <CompensationTable rows={compensations} maxHeight="240px" />
      </section>
      <section data-testid="challenges">
        <ChallengesTable rows={challenges} />
      </section>
      <div data-testid="tip-left" style={{ position: "fixed", left: "2px", top: "300px" }}>
        <Tooltip label="About left" text="A tooltip near the left edge of the window." />
      </div>
      <div data-testid="tip-right" style={{ position: "fixed", right: "2px", top: "300px" }}>
        <Tooltip label="About right" text="A tooltip near the right edge of the window." />
      </div>
      <div data-testid="tip-top" style={{ position: "fixed", left: "50%", top: "4px" }}>
        <Tooltip label="About top" text="A tooltip near the top edge." />
      </div>
    </main>
  );
}
