// The storage folder of a provider: where shards are kept and how much of the disk they may fill,
// chosen in a dialog and removed after a warning, with the hosting switch below it.
import { useSignal } from "@preact/signals";
import { useRef } from "preact/hooks";
import { formatBytes, formatDateTime } from "../format";
import { Button, ConfirmDialog, Dialog, Icon, ProgressBar, Switch, TextField } from "../kit";
import { appState } from "../node/app-state";
import { errorMessage } from "../node/errors";
import { withToast } from "../node/feedback";
import { toastStore } from "../kit/toasts";
import type { Disk } from "../node/views";
import { texts } from "../texts";
import { HostClient } from "./client";
import { defaultDisk, folderUnusable, gigabytes, isAbsolutePath, offContracts, removalConsequence, shardFolder, storageForm } from "./rules";
import { hostStore } from "./store";

const t = texts.host;
const ignore = () => undefined;

export function StoragePanel() {
  const state = hostStore.state.value;
  const storage = state?.storage ?? null;
  const dialogOpen = useSignal(false);
  const removeOpen = useSignal(false);
  const disks = useSignal<Disk[]>([]);
  const disk = useSignal("");
  const folder = useSignal("");
  const allocation = useSignal("");
  const saving = useSignal(false);
  const hosting = useSignal(state?.enabled ?? false);
  const offOpen = useSignal(false);
  // The switch follows each state read in the render that shows it, not in an effect after the
  // paint: the frame that shows the folder must not show hosting off while the node has it on.
  const shown = useRef(state);
  if (shown.current !== state) {
    shown.current = state;
    hosting.value = state?.enabled ?? false;
  }

  const openDialog = async () => {
    let rows: Disk[];
    try {
      rows = await HostClient.listDisks();
    } catch {
      return;
    }
    disks.value = rows;
    const form = storageForm(rows, hostStore.state.value?.storage ?? null);
    disk.value = form.disk;
    folder.value = form.folder;
    allocation.value = form.allocation;
    dialogOpen.value = true;
  };

  const chooseDisk = (path: string) => {
    disk.value = path;
    folder.value = disks.value.find((row) => row.path === path)?.suggested_folder ?? folder.value;
  };

  // A folder chosen in the system's picker, with the disk that holds it.
  const browse = async () => {
    let picked: Awaited<ReturnType<typeof HostClient.pickFolder>>;
    try {
      picked = await HostClient.pickFolder();
    } catch (failure) {
      toastStore.error(errorMessage(failure));
      return;
    }
    if (picked === null) return;
    folder.value = picked.path;
    const holding = defaultDisk(disks.value, picked.path);
    if (holding) disk.value = holding.path;
  };

  const save = async () => {
    if (!isAbsolutePath(folder.value.trim())) {
      toastStore.error(t.folderAbsolute);
      return;
    }
    saving.value = true;
    try {
      await withToast(
        () => HostClient.setStorage({ path: folder.value, allocated_bytes: gigabytes(allocation.value) }),
        t.storageSaved,
      );
      dialogOpen.value = false;
      await hostStore.refresh().catch(ignore);
    } catch {
      // The toast told; the dialog keeps its values.
    } finally {
      saving.value = false;
    }
  };

  const remove = async () => {
    await withToast(HostClient.removeStorage, t.removed);
    await hostStore.refresh().catch(ignore);
  };

  const held = offContracts(hostStore.contracts.value);
  const toggleHosting = async (on: boolean) => {
    try {
      await withToast(() => HostClient.setEnabled(on), on ? t.hostingOn : held.length > 0 ? t.hostingOffKept : t.hostingOff);
    } catch {
      hosting.value = !on;
    }
    await Promise.all([hostStore.refresh(), appState.refreshStatus()]).catch(ignore);
  };

  // Contracts held keep being proven; the user says so knowing which they are. A switch turned off
  // before the list of contracts has come waits for it, and asks as well when it cannot come.
  const switchHosting = async (on: boolean) => {
    if (!on) {
      hosting.value = true;
      if (!hostStore.contractsLoaded.value) await hostStore.refreshContracts().catch(ignore);
      if (!hostStore.contractsLoaded.value || offContracts(hostStore.contracts.value).length > 0) {
        offOpen.value = true;
        return;
      }
      hosting.value = false;
    }
    await toggleHosting(on);
  };

  const blockers = state?.blockers ?? [];
  const blocked = blockers.includes("metamask_wallet") || blockers.includes("wsl_missing");
  // Contracts held are proven with hosting off as well: their last proof stays in sight.
  const lastProof = state?.enabled || held.length > 0 ? (state?.last_proof ?? null) : null;
  const unusable = folderUnusable(state);

  return (
    <section class="panel storage" aria-labelledby="storage-title" data-testid="storage-panel">
      <div class="panel-head">
        <h2 id="storage-title">{t.storage}</h2>
        {storage ? (
          <div class="tools">
            <Button size="s" data-testid="change-storage" onClick={openDialog}>
              {t.change}
            </Button>
            <Button size="s" variant="ghost" icon="trash" data-testid="remove-storage" onClick={() => (removeOpen.value = true)}>
              {t.remove}
            </Button>
          </div>
        ) : null}
      </div>
      <div class="panel-body">
        {storage ? (
          <div class="where">
            <p class="path">
              <Icon name="folder" size={18} />
              <strong data-testid="storage-path">{storage.path}</strong>
            </p>
            {unusable ? (
              <p class="unusable" data-testid="storage-unusable">
                <Icon name="alert" size={14} />
                {t.folderUnusable}
              </p>
            ) : (
              <>
                <ProgressBar value={storage.used_bytes} max={storage.allocated_bytes} label={t.used} />
                <p class="use">
                  <span data-testid="storage-used">
                    <strong>{formatBytes(storage.used_bytes)}</strong> {t.used.toLowerCase()}
                  </span>
                  <span data-testid="storage-allocated">{`${formatBytes(storage.allocated_bytes)} ${t.allocated.toLowerCase()}`}</span>
                </p>
                <p class="free muted" data-testid="storage-free">
                  {t.diskFree(formatBytes(storage.disk_free_bytes))}
                </p>
              </>
            )}
          </div>
        ) : (
          <div class="where">
            <p class="muted">{t.storageEmpty}</p>
            <Button variant="primary" icon="folder" data-testid="choose-storage" disabled={blocked} onClick={openDialog}>
              {t.chooseFolder}
            </Button>
          </div>
        )}
        <hr />
        <Switch
          checked={hosting}
          label={t.hosting}
          description={t.hostingDesc}
          testid="hosting-toggle"
          disabled={state === null || blockers.length > 0}
          onchange={(on) => void switchHosting(on)}
        />
        {lastProof ? (
          <p class={lastProof.ok ? "proof" : "proof bad"} data-testid="last-proof">
            <Icon name={lastProof.ok ? "check" : "alert"} size={14} />
            {t.lastProof(formatDateTime(lastProof.at), lastProof.ok, lastProof.sent)}
          </p>
        ) : null}
      </div>
      <Dialog
        open={dialogOpen}
        title={t.chooseFolder}
        width={460}
        testid="storage-dialog"
        footer={
          <>
            <Button variant="ghost" onClick={() => (dialogOpen.value = false)}>
              {texts.common.cancel}
            </Button>
            <Button variant="primary" busy={saving.value} data-testid="save-storage" onClick={save}>
              {t.save}
            </Button>
          </>
        }
      >
        <fieldset class="disks">
          <legend>{t.disk}</legend>
          {disks.value.map((row) => (
            <label key={row.path} class={row.path === disk.value ? "disk on" : "disk"}>
              <input
                type="radio"
                name="disk"
                value={row.path}
                checked={row.path === disk.value}
                onChange={() => chooseDisk(row.path)}
              />
              <span class="name">{row.label || row.path}</span>
              <span class="space muted">{t.diskSpace(formatBytes(row.free_bytes), formatBytes(row.total_bytes))}</span>
            </label>
          ))}
        </fieldset>
        <div class="where-fields">
          <TextField value={folder} label={t.folder} data-testid="storage-folder" />
          <Button icon="folder" class="browse" data-testid="browse-storage" onClick={browse}>
            {t.browse}
          </Button>
          <TextField value={allocation} label={t.allocate} suffix={t.gb} inputMode="numeric" data-testid="storage-alloc" />
        </div>
        <p class="muted shard-folder" data-testid="storage-shard-folder">
          {isAbsolutePath(folder.value.trim()) ? t.shardsGoTo(shardFolder(folder.value.trim(), storage?.path ?? null)) : t.folderAbsolute}
        </p>
      </Dialog>
      <ConfirmDialog
        open={removeOpen}
        title={t.removeTitle}
        consequence={removalConsequence(hostStore.contracts.value)}
        confirmLabel={t.removeConfirm}
        onconfirm={remove}
      />
      <ConfirmDialog
        open={offOpen}
        title={t.offTitle}
        consequence={t.offConsequence(held)}
        confirmLabel={t.offConfirm}
        tone="primary"
        onconfirm={async () => {
          hosting.value = false;
          await toggleHosting(false);
        }}
      />
    </section>
  );
}

