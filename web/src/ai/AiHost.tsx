/**
 * What the root mounts for AI: the setup wizard (opened by the top bar and
 * the open-wizard event), the summary cost question, and the tree's
 * summarise-this-file action.
 */
import { useEffect, useState } from "react";
import type { StoredSession } from "../account/session";
import { BUS, useBusListener } from "../app/bus";
import type { WorkspaceNode } from "../workspaces/types";
import { ManualSummaryConfirmHost } from "./ManualSummaryConfirmDialog";
import { installSummaryDevtools } from "./summary";
import { runFileSummaryAction } from "./summaryActions";
import { AiSetupWizard } from "./wizard/AiSetupWizard";

interface AiHostProps {
  workspaces: readonly WorkspaceNode[];
  onWizardClosed: () => void;
  onSignedIn: (session: StoredSession) => void;
}

export function AiHost({ workspaces, onWizardClosed, onSignedIn }: AiHostProps) {
  const [wizardOpen, setWizardOpen] = useState(false);
  useEffect(installSummaryDevtools, []);
  useBusListener(BUS.openAiWizard, () => setWizardOpen(true));
  useBusListener(BUS.aiSummarize, (detail) => void runFileSummaryAction(workspaces, detail));
  return (
    <>
      <AiSetupWizard
        open={wizardOpen}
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
