/**
 * What the root mounts for AI: the setup wizard (opened by the top bar and
 * the open-wizard event), the summary cost question, and the tree's
 * summarise-this-file action.
 */
import { useEffect, useState } from "react";
import { getUserCapabilities, loadCapabilityCatalog, type StoredSession } from "../account";
import { BUS, useBusListener } from "../lib/bus";
import type { WorkspaceNode } from "../workspaces";
import { ManualSummaryConfirmHost } from "./ManualSummaryConfirmDialog";
import { clearCapabilitiesCache, setCapabilitiesFromCatalog } from "./capabilities";
import { installSummaryDevtools } from "./summary";
import { runFileSummaryAction } from "./summaryActions";
import { AiSetupWizard, wizardStartOf, type WizardStart } from "./wizard/AiSetupWizard";

interface AiHostProps {
  workspaces: readonly WorkspaceNode[];
  onWizardClosed: () => void;
  onSignedIn: (session: StoredSession) => void;
}

export function AiHost({ workspaces, onWizardClosed, onSignedIn }: AiHostProps) {
  const [wizardOpen, setWizardOpen] = useState(false);
  const [wizardStart, setWizardStart] = useState<WizardStart | null>(null);
  useEffect(installSummaryDevtools, []);
  // The switch table lives while an account is signed in: filled from the
  // cached (else fetched) catalogue, emptied at sign-out.
  useEffect(() => {
    let live = true;
    void (async () => {
      const catalog = await loadCapabilityCatalog();
      if (!live || catalog === null) return;
      const states = await getUserCapabilities().catch(() => undefined);
      if (live) setCapabilitiesFromCatalog(catalog.capabilities, states ?? undefined);
    })();
    return () => {
      live = false;
      clearCapabilitiesCache();
    };
  }, []);
  useBusListener(BUS.openAiWizard, (detail) => {
    setWizardStart(wizardStartOf(detail));
    setWizardOpen(true);
  });
  useBusListener(BUS.aiSummarize, (detail) => void runFileSummaryAction(workspaces, detail));
  return (
    <>
      <AiSetupWizard
        open={wizardOpen}
        start={wizardStart}
        onClose={() => {
          setWizardOpen(false);
          onWizardClosed();
        }}
        onSignedIn={onSignedIn}
      />
      <ManualSummaryConfirmHost />
    </>
  );
}
