// The GTK 3 + WebKitGTK application behind webview::AppHandle.
