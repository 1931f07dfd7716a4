export { HostClient } from "./client";
export { HostStore, hostStore } from "./store";
