/**
 * The root: decides between the loading screen, the sign-in gate and the
 * main view, owns the state several screens share (the workspace trees, the
 * active workspace, the open dialogs) and runs the boots after a sign-in.
 */
import { useCallback, useEffect, useRef, useState } from "react";
import {
  AccountDialog,
  AuthForm,
  type AuthMode,
  BalanceExhaustedDialog,
  getCurrentUser,
  isSignedIn,
  loadCapabilityCatalog,
  LoginGate,
  RechargeDialog,
  type StoredSession,
  type UserInfo,
  VoucherDialog,
  WelcomeDialog,
} from "../account";
import { AiHost, chatForScenario, generateSummaryForNode, hasAnyActiveModel } from "../ai";
import { AlertDialogHost } from "../dialogs/AlertDialogHost";
import { ConfirmDialogHost } from "../dialogs/ConfirmDialogHost";
import { useOpenDocument } from "../editor";
import { alertDialog } from "../dialogs/dialogs";
import { isDesktopShell } from "../native/shell";
import { readProfileItem, writeProfileItem } from "../profile/storage";
import { AppSettingsDialog } from "../settings";
import { TooltipProvider } from "../ui/Tooltip";
import { UpdateDialog, updater } from "../update";
import {
  BackupHistoryDialog,
  BudgetNotice,
  DragGhost,
  type DragSource,
  type DropTarget,
  ExportDialogHost,
  ImportInputs,
  ImportProgressToast,
  NameConflictDialog,
  useDragState,
  useExplorer,
  useExplorerKeys,
  useImport,
} from "../explorer";
import {
  createWorkspace,
  deleteRequestOutcome,
  deleteWorkspace,
  DeleteWorkspaceDialog,
  editWorkspace,
  ensureDefaultWorkspace,
  loadWorkspaces,
  updateWorkspaceDescription,
  updateWorkspaces,
  WorkspaceDialog,
  type WorkspaceNode,
} from "../workspaces";
import { AssistantsModule } from "./AssistantsModule";
import { BUS, dispatchBus, isRecord, useBusListener } from "../lib/bus";
import { FilesModule } from "./FilesModule";
import { LoadingScreen } from "./LoadingScreen";
import { ModuleSidebar, type ModuleId } from "./ModuleSidebar";
import { installProfileHooks } from "./profileHooks";
import { runProfileStep } from "./profileStep";
import { readPaneWidths, storePaneWidths, type PaneWidths } from "./paneWidths";
import { TopBar } from "./TopBar";
import { texts } from "./texts";
import { chooseActiveWorkspace, normaliseWorkspaces } from "./workspaceChoice";
import styles from "./App.module.css";

export const SIDEBAR_KEY = "torva.moduleSidebar.expanded";

// Every profile switch is made through the frame (sign-in, sign-out), so the
// features' part in it is wired when the frame is loaded.
installProfileHooks();

type WorkspaceDialogState = { mode: "create" } | { mode: "edit"; workspace: WorkspaceNode } | null;

export default function App() {
  const [loading, setLoading] = useState(true);
  const [signedIn, setSignedIn] = useState(isSignedIn);
  const [mainView, setMainView] = useState(false);
  const [gateBooting, setGateBooting] = useState(false);
  const [gateFailure, setGateFailure] = useState<string | null>(null);
  const [user, setUser] = useState<UserInfo | null>(getCurrentUser);
  const [workspaces, setWorkspaces] = useState<WorkspaceNode[]>([]);
  const [activeWorkspaceId, setActiveWorkspaceId] = useState("");
  const [, setRefreshCounter] = useState(0);
  const [activeModule, setActiveModule] = useState<ModuleId>("files");
  const [sidebarExpanded, setSidebarExpanded] = useState(false);
  const [panes, setPanes] = useState<PaneWidths>(readPaneWidths);
  const [aiConfigured, setAiConfigured] = useState(hasAnyActiveModel);
  const [accountMenuOpen, setAccountMenuOpen] = useState(false);
  const [authDialog, setAuthDialog] = useState<AuthMode | null>(null);
  const [welcomePending, setWelcomePending] = useState(false);
  // Set by a sign-in at the gate that found no model configured; the wizard
  // opens once the main view (and with it the wizard's host) is shown.
  const [aiWizardPending, setAiWizardPending] = useState(false);
  const [settingsOpen, setSettingsOpen] = useState(false);
  const [usageOpen, setUsageOpen] = useState(false);
  const [rechargeOpen, setRechargeOpen] = useState(false);
  const [voucherOpen, setVoucherOpen] = useState(false);
  const [balanceOpen, setBalanceOpen] = useState(false);
  const [workspaceDialog, setWorkspaceDialog] = useState<WorkspaceDialogState>(null);
  const [deleting, setDeleting] = useState<WorkspaceNode | null>(null);
  const activeRef = useRef(activeWorkspaceId);
  activeRef.current = activeWorkspaceId;
  /** The account whose profile the main view last showed. */
  const shownAccount = useRef<string | null>(null);

  /**
   * Once `account`'s profile is loaded: another account than the one shown
   * last starts at its own start, not in what the last one left open (its
   * document and workspace are not in this profile).
   */
  const showAccount = (account: UserInfo) => {
    if (shownAccount.current === account.userId) return;
    if (shownAccount.current !== null) {
      documents.closeDocument();
      activeRef.current = "";
      setActiveWorkspaceId("");
    }
    shownAccount.current = account.userId;
  };

  /** Per-profile values are read again whenever the profile changes. */
  const readProfileState = () => {
    setSidebarExpanded(readProfileItem(SIDEBAR_KEY) === "1");
    setPanes(readPaneWidths());
    setAiConfigured(hasAnyActiveModel());
  };

  const refreshWorkspaces = useCallback(async (preferredWorkspaceId?: string, showLoading = false) => {
    if (showLoading) setLoading(true);
    try {
      let list = await loadWorkspaces();
      if (list.length === 0 && isDesktopShell()) list = await ensureDefaultWorkspace();
      const { list: normalised, changed } = normaliseWorkspaces(list);
      const shown = changed ? await updateWorkspaces(normalised) : normalised;
      setWorkspaces(shown);
      setActiveWorkspaceId(chooseActiveWorkspace(shown, preferredWorkspaceId, activeRef.current));
      return shown;
    } catch (error) {
      console.error("加载工作空间失败:", error);
      return [];
    } finally {
      if (showLoading) setLoading(false);
    }
  }, []);

  const signedOutState = () => {
    setMainView(false);
    setAiWizardPending(false);
    setWorkspaces([]);
    setActiveWorkspaceId("");
  };

  const accountChanged = () => {
    const still = isSignedIn();
    setSignedIn(still);
    setUser(getCurrentUser());
    if (!still) signedOutState();
    readProfileState();
    setRefreshCounter((n) => n + 1);
  };

  useEffect(() => {
    let live = true;
    const coldStart = async () => {
      if (!isSignedIn()) return;
      const stored = getCurrentUser();
      if (stored === null) {
        setMainView(false);
        return;
      }
      try {
        await runProfileStep(stored);
        showAccount(stored);
        readProfileState();
        await refreshWorkspaces(undefined, true);
        void loadCapabilityCatalog().catch((error: unknown) =>
          console.warn("[App] capability catalog prefetch failed (non-fatal):", error),
        );
        if (live) setMainView(true);
      } catch (error) {
        console.error("[App] cold start profile boot failed:", error);
        if (live) setMainView(false);
      }
    };
    void coldStart().finally(() => {
      if (live) setLoading(false);
    });
    return () => {
      live = false;
    };
  }, [refreshWorkspaces]);

  const loginBoot = async (session: StoredSession) => {
    setGateBooting(true);
    setGateFailure(null);
    try {
      await runProfileStep(session.user);
      showAccount(session.user);
      readProfileState();
      await refreshWorkspaces(undefined, true);
      setUser(session.user);
      setSignedIn(true);
      setMainView(true);
      setRefreshCounter((n) => n + 1);
      if (!hasAnyActiveModel()) setAiWizardPending(true);
    } catch (error) {
      console.error("[App] login profile boot failed:", error);
      // The person learns why (the account's data open in another copy of the program), not just a gate again.
      setGateFailure(error instanceof Error ? error.message : String(error));
      setMainView(false);
    } finally {
      setGateBooting(false);
    }
  };

  const postLoginBoot = async () => {
    setSignedIn(isSignedIn());
    setMainView(true);
    try {
      const stored = getCurrentUser();
      setUser(stored);
      if (stored !== null) {
        await runProfileStep(stored);
        showAccount(stored);
      }
      readProfileState();
      await refreshWorkspaces(undefined, true);
      setRefreshCounter((n) => n + 1);
    } catch (error) {
      console.error("[App] post-login boot failed:", error);
      setMainView(false);
    }
  };

  // A new account's welcome is read first; the wizard follows when it closes,
  // so the two never stack. The host's listener is registered by the time
  // this runs, as a child's effects run before its parent's.
  useEffect(() => {
    if (!aiWizardPending || !mainView || !signedIn || welcomePending) return;
    setAiWizardPending(false);
    dispatchBus(BUS.openAiWizard);
  }, [aiWizardPending, mainView, signedIn, welcomePending]);

  // The explorer's shared state: current folder, selection, view mode, clipboard, drag.
  const dragState = useDragState();
  const explorer = useExplorer({
    workspaces,
    activeWorkspaceId,
    setActiveWorkspaceId,
    refreshWorkspaces,
    persistWorkspaces: updateWorkspaces,
  });
  const imports = useImport({ workspaces, activeWorkspaceId, explorer, refreshWorkspaces });
  useExplorerKeys(explorer, imports, activeWorkspaceId);
  const documents = useOpenDocument(workspaces, refreshWorkspaces);
  useBusListener(BUS.mouseDragDrop, (detail) => {
    if (!isRecord(detail) || !isRecord(detail.source)) return;
    void explorer.handleMouseDrop(detail as unknown as DropTarget, detail.source as unknown as DragSource);
  });

  useBusListener(BUS.balanceExhausted, () => setBalanceOpen(true));
  // A change in another workspace (an agent's move across workspaces) refreshes the list but keeps the one in view.
  useBusListener(BUS.resourceMetadataUpdated, (detail) => {
    if (isRecord(detail) && typeof detail.workspaceId === "string") void refreshWorkspaces();
  });

  const toggleSidebar = () => {
    const next = !sidebarExpanded;
    setSidebarExpanded(next);
    writeProfileItem(SIDEBAR_KEY, next ? "1" : "0");
  };

  const setPaneState = (next: PaneWidths) => {
    setPanes(next);
    storePaneWidths(next);
  };

  /** The tree's delete, edit, create and share requests. */
  const workspaceRequests = {
    onDeleteWorkspace: (workspace: WorkspaceNode) => {
      const outcome = deleteRequestOutcome(workspace, workspaces.length);
      if (outcome === "locked") {
        alertDialog(texts.lockedDelete(workspace.name), { kind: "warning", title: texts.lockedTitle });
      } else if (outcome === "last") {
        alertDialog(texts.lastMessage, { kind: "warning", title: texts.lastTitle });
        setWorkspaceDialog({ mode: "create" });
      } else {
        setDeleting(workspace);
      }
    },
    onEditWorkspace: (workspace: WorkspaceNode) => setWorkspaceDialog({ mode: "edit", workspace }),
    onCreateWorkspace: () => setWorkspaceDialog({ mode: "create" }),
    onShareWorkspace: (workspace: WorkspaceNode) =>
      alertDialog(texts.shareMessage(workspace.name), { kind: "info", title: texts.shareTitle }),
  };

  const screen = loading ? (
    <LoadingScreen />
  ) : signedIn && mainView ? (
    <div className={styles.main} data-testid="main-view" data-active-workspace={activeWorkspaceId}>
      <ModuleSidebar active={activeModule} expanded={sidebarExpanded} onSelect={setActiveModule} onToggle={toggleSidebar} />
      <div className={styles.column}>
        <TopBar
          user={user}
          leftHidden={panes.leftHidden}
          rightHidden={panes.rightHidden}
          aiConfigured={aiConfigured}
          accountMenuOpen={accountMenuOpen}
          onAccountMenuOpenChange={setAccountMenuOpen}
          onToggleLeft={() => setPaneState({ ...panes, leftHidden: !panes.leftHidden })}
          onToggleRight={() => setPaneState({ ...panes, rightHidden: !panes.rightHidden })}
          onOpenSettings={() => setSettingsOpen(true)}
          onOpenAiWizard={() => dispatchBus(BUS.openAiWizard)}
          onOpenUsage={() => setUsageOpen(true)}
          onOpenAuth={(mode) => setAuthDialog(mode)}
          onOpenRecharge={() => setRechargeOpen(true)}
          onOpenVoucher={() => setVoucherOpen(true)}
          onAccountChanged={accountChanged}
        />
        {activeModule === "files" ? (
          <FilesModule
            panes={panes}
            onPanesChange={setPanes}
            workspaceRequests={workspaceRequests}
            workspaces={workspaces}
            activeWorkspaceId={activeWorkspaceId}
            explorer={explorer}
            dragState={dragState}
            onUpdateWorkspaceDescription={(workspaceId, text) => updateWorkspaceDescription(workspaceId, text, refreshWorkspaces)}
            documents={documents}
            onGenerateSummaryForNode={(workspaceId, id, kind) => generateSummaryForNode(workspaces, workspaceId, id, kind)}
          />
        ) : (
          <div className={styles.content}>
            <AssistantsModule />
          </div>
        )}
      </div>
    </div>
  ) : (
    <LoginGate booting={gateBooting} failure={gateFailure} onSuccess={(session) => void loginBoot(session)} onNewUser={() => setWelcomePending(true)} />
  );

  const editing = workspaceDialog?.mode === "edit" ? workspaceDialog.workspace : null;
  return (
    <TooltipProvider>
      {screen}
      {mainView && signedIn && (
        <>
          <WorkspaceDialog
            open={workspaceDialog !== null}
            chat={chatForScenario}
            mode={workspaceDialog?.mode ?? "create"}
            initialName={editing?.name ?? ""}
            initialDescription={editing?.description ?? ""}
            onCancel={() => setWorkspaceDialog(null)}
            onConfirm={(name, description) => {
              setWorkspaceDialog(null);
              if (editing !== null) void editWorkspace(editing, name, description, refreshWorkspaces);
              else void createWorkspace(name, description, refreshWorkspaces);
            }}
          />
          <DeleteWorkspaceDialog
            open={deleting !== null}
            name={deleting?.name ?? ""}
            onCancel={() => setDeleting(null)}
            onConfirm={() => {
              const target = deleting;
              setDeleting(null);
              if (target === null) return;
              void deleteWorkspace(target, target.id === activeWorkspaceId, () => setActiveWorkspaceId(""), refreshWorkspaces);
            }}
          />
          <WelcomeDialog open={welcomePending} onClose={() => setWelcomePending(false)} />
          <NameConflictDialog pending={explorer.pendingConflict} onChoose={(choice) => void explorer.handleResolveConflict(choice)} />
          <ImportProgressToast />
          <ExportDialogHost />
          <BackupHistoryDialog />
          <DragGhost workspaces={workspaces} />
          <BudgetNotice />
          <ImportInputs api={imports} />
          <AiHost
            workspaces={workspaces}
            onWizardClosed={() => {
              setAiConfigured(hasAnyActiveModel());
              dispatchBus(BUS.aiConfigChanged);
            }}
            onSignedIn={() => void postLoginBoot()}
          />
        </>
      )}
      <AppSettingsDialog open={settingsOpen} onClose={() => setSettingsOpen(false)} runManualCheck={updater.runManualCheck} />
      <AuthForm
        open={authDialog !== null}
        initialMode={authDialog ?? "login"}
        embedded={false}
        onClose={() => setAuthDialog(null)}
        onSuccess={() => void postLoginBoot()}
        onNewUser={() => setWelcomePending(true)}
      />
      <AccountDialog open={usageOpen} onClose={() => setUsageOpen(false)} onAccountChanged={accountChanged} />
      <RechargeDialog
        open={rechargeOpen}
        onClose={() => setRechargeOpen(false)}
        onSuccess={() => {
          setRechargeOpen(false);
          accountChanged();
        }}
        onOpenVoucher={() => setVoucherOpen(true)}
      />
      <VoucherDialog open={voucherOpen} onClose={() => setVoucherOpen(false)} onSuccess={accountChanged} />
      <BalanceExhaustedDialog open={balanceOpen} onClose={() => setBalanceOpen(false)} onRecharge={() => setRechargeOpen(true)} />
      <UpdateDialog updater={updater} />
      <ConfirmDialogHost />
      <AlertDialogHost />
    </TooltipProvider>
  );
}
