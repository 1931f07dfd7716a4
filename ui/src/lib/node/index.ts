export { createShellBridge, getNodeClient, isMock, setNodeClient, type NodeClient, type ShellObject } from "./client";
export { AppState, appState, DEFAULT_PERIOD_LEN } from "./app-state";
export { CoreClient } from "./core";
export { errorMessage, isApiError, type ApiError, type ErrorCode } from "./errors";
export { copyText, withToast } from "./feedback";
export type * from "./commands";
export type * from "./views";
