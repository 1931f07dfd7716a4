// The root layout: the connecting screen until the node's state is loaded, the start-up redirect,
// and then the lock screen, the onboarding page alone or the sidebar frame with the current page.
import { useSignal, type Signal } from "@preact/signals";
import { Component, type ComponentChildren, type ComponentType } from "preact";
import { useEffect, useRef, useState } from "preact/hooks";
import { shorten } from "../lib/format";
import { hostStore } from "../lib/host";
import { AppShell, ToastStack, type NavItem } from "../lib/kit";
import { LockScreen } from "../lib/lock/LockScreen";
import { appState } from "../lib/node/app-state";
import { isMock } from "../lib/node/client";
import type { StatusView } from "../lib/node/views";
import { texts } from "../lib/texts";
import { BridgePages } from "../lib/wallet/BridgePages";
import { WalletDialog } from "../lib/wallet/WalletDialog";
import { Connecting, useFirstLoad } from "./Connecting";
import { ErrorPage, INTERNAL_ERROR, NOT_FOUND } from "./ErrorPage";
import { currentPath, listenToNavigation, navigate } from "./navigation";
import { routes } from "./router";
import { isLocked, startPath } from "./rules";

const loadedPages = new Map<string, ComponentType>();

// A page that fails while it is built shows the error page in its place.
class PageBoundary extends Component<{ children: ComponentChildren }, { failed: boolean }> {
  override state = { failed: false };

  override componentDidCatch(error: unknown): void {
    console.error(error);
    this.setState({ failed: true });
  }

  override render() {
    return this.state.failed ? <ErrorPage {...INTERNAL_ERROR} /> : this.props.children;
  }
}

function CurrentPage({ path }: { path: string }) {
  const known = Object.hasOwn(routes, path);
  const [, pageLoaded] = useState(0);
  const [failed, setFailed] = useState<string | null>(null);
  const Page = loadedPages.get(path);

  useEffect(() => {
    if (!known || loadedPages.has(path)) return;
    routes[path]!().then(
      (module) => {
        loadedPages.set(path, module.Page);
        pageLoaded((count) => count + 1);
      },
      (error: unknown) => {
        console.error(error);
        setFailed(path);
      },
    );
  }, [path]);

  if (!known) return <ErrorPage {...NOT_FOUND} />;
  if (failed === path) return <ErrorPage {...INTERNAL_ERROR} />;
  // Nothing while the page's code is fetched: the previous page is gone with its path.
  if (!Page) return null;
  return (
    <PageBoundary key={path}>
      <Page />
    </PageBoundary>
  );
}

function SidebarFooter({ status, mock, walletOpen }: { status: StatusView | null; mock: boolean; walletOpen: Signal<boolean> }) {
  const wallet = status?.wallet ?? null;
  return (
    <div class="foot">
      {wallet ? (
        <button
          type="button"
          class="who"
          title={texts.wallet.open}
          aria-haspopup="dialog"
          data-testid="sidebar-wallet"
          onClick={() => (walletOpen.value = true)}
        >
          <span class="dot" aria-hidden="true" />
          <span class="addr">{shorten(wallet.address)}</span>
          <span class="kind">{wallet.kind === "metamask" ? texts.wallet.metamask : texts.wallet.inNode}</span>
        </button>
      ) : null}
      {status ? <p class="net">{status.network_name}</p> : null}
      {mock ? (
        <p class="mock" title={texts.app.mockHint} data-testid="mock-badge">
          {texts.app.mockBadge}
        </p>
      ) : null}
    </div>
  );
}

export function Layout() {
  const ready = useSignal(false);
  const walletOpen = useSignal(false);
  const [mock] = useState(isMock);
  const hostLoaded = useRef(false);

  useEffect(() => {
    listenToNavigation();
    document.title = texts.app.title;
  }, []);
  // Until the first load succeeds the connecting screen stays, with the failure and a retry.
  const boot = useFirstLoad(async (status) => {
    const target = startPath(status.onboarded, location.pathname);
    if (target !== null) await navigate(target, { replace: true });
    ready.value = true;
  });

  const status = appState.status.value;
  const path = currentPath.value;
  const locked = isLocked(status);
  const onboarded = status?.onboarded === true;

  // The lock screen takes the wallet dialog with it: unlocking brings back the frame, not the dialog.
  useEffect(() => {
    if (locked) walletOpen.value = false;
  }, [locked]);

  // Once per page load; if it fails the hosting screen loads the store itself.
  useEffect(() => {
    if (!ready.value || !onboarded || locked || hostLoaded.current) return;
    hostLoaded.current = true;
    hostStore.load().catch(() => undefined);
  }, [ready.value, onboarded, locked]);

  if (!ready.value) {
    return (
      <>
        <Connecting failure={boot.failure.value} loading={boot.loading.value} onretry={boot.retry} />
        <ToastStack />
      </>
    );
  }
  if (locked) {
    return (
      <>
        <LockScreen />
        <ToastStack />
      </>
    );
  }
  if (path === "/onboarding") {
    return (
      <>
        <BridgePages />
        <CurrentPage path={path} />
        <ToastStack />
      </>
    );
  }

  const alertCount = hostStore.state.value?.alerts.length ?? 0;
  const nav: NavItem[] = [
    { href: "/rent", label: texts.app.nav.rent, icon: "rent" },
    { href: "/host", label: texts.app.nav.host, icon: "host", badge: alertCount > 0 ? String(alertCount) : undefined },
  ];
  return (
    <>
      <AppShell
        nav={nav}
        current={path}
        brandSub={texts.app.sub}
        brandHref="/rent"
        notices={<ToastStack docked />}
        sidebarFooter={<SidebarFooter status={status} mock={mock} walletOpen={walletOpen} />}
      >
        <BridgePages />
        <CurrentPage path={path} />
      </AppShell>
      <WalletDialog open={walletOpen} />
    </>
  );
}
