// How much longer than on a roomy machine a browser case may take here. Every wait in a case is
// for a state of the page; the time limits only end a case that never reaches it, and they count
// the machine's time: on a machine of two cores shared with the browser's own processes (as CI's
// is), opening a page and each step after it take several times longer.
import { availableParallelism } from "node:os";

const ROOMY_CORES = 8;

export const SLOWNESS = Math.max(1, Math.ceil(ROOMY_CORES / availableParallelism()));

// A limit of `ms` on a roomy machine, as it stands here.
export const limit = (ms: number) => ms * SLOWNESS;
