/**
 * The details of the current selection: the workspace card, a multi-selection
 * line, or one resource with its preview, metadata, basic facts, AI summary
 * and the user's own description.
 */
import { useEffect, useState } from "react";
import { alertDialog } from "../../dialogs/dialogs";
import { invokeCommand, isDesktopShell } from "../../native/shell";
import type { Preview, ResourceNode } from "../../resources";
import type { WorkspaceNode } from "../../workspaces";
import { EmptyState } from "../model/EmptyState";
import { fileTypeLabel, formatTime, isFolderNode } from "../model/tree";
import {
  classificationText,
  domainText,
  metadataStatus,
  partiesText,
  subjectsText,
  type MetadataView,
} from "./metadata";
import { FilePreview } from "./Preview";
import { texts } from "./texts";
import styles from "../explorer.module.css";

export const PLACEHOLDER_MODEL_ID = "placeholder-truncated";

interface Summary {
  summaryText: string;
  modelId?: string;
  version: number;
  createdAt: string;
}

export interface DetailsProps {
  workspace: WorkspaceNode | undefined;
  selectedItem: ResourceNode | null;
  selectedCount: number;
  preview: Preview | null;
  onUpdateNodeDescription: (workspaceId: string, id: string, text: string) => Promise<void>;
  onUpdateWorkspaceDescription: (workspaceId: string, text: string) => Promise<void>;
  onGenerateSummaryForNode?: (workspaceId: string, id: string, kind: "file" | "folder") => Promise<string>;
}

export function DescriptionEditor({ value, placeholder, onSave }: { value: string; placeholder: string; onSave: (text: string) => Promise<void> }) {
  const [text, setText] = useState(value);
  const [saving, setSaving] = useState(false);
  useEffect(() => setText(value), [value]);
  return (
    <textarea
      className={styles.textarea}
      rows={4}
      value={text}
      placeholder={placeholder}
      disabled={saving}
      data-testid="description-editor"
      onChange={(event) => setText(event.target.value)}
      onBlur={() => {
        if (text === value) return;
        setSaving(true);
        onSave(text)
          .catch((error: unknown) => {
            alertDialog(texts.saveFailed(error instanceof Error ? error.message : String(error)), { kind: "error" });
            setText(value);
          })
          .finally(() => setSaving(false));
      }}
    />
  );
}

function MetadataBlock({ workspaceId, node }: { workspaceId: string; node: ResourceNode }) {
  const [view, setView] = useState<MetadataView | null | undefined>(undefined);
  useEffect(() => {
    let live = true;
    const load = isDesktopShell()
      ? invokeCommand<MetadataView | null>("get_resource_metadata", { workspaceId, resourceId: node.id, includeMetadataKinds: null })
      : Promise.reject(new Error("desktop only"));
    load.then(
      (answer) => live && setView(answer ?? null),
      (error: unknown) => {
        console.warn("[RightColumn] getResourceMetadata failed:", error);
        if (live) setView(null);
      },
    );
    return () => {
      live = false;
    };
  }, [workspaceId, node.id]);
  if (view === undefined) return <div className={`${styles.block} ${styles.muted}`}>{texts.loadingMetadata}</div>;
  const badge = texts.badges[metadataStatus(node.name, view)];
  return (
    <section className={styles.block} data-testid="metadata-block">
      <div className={styles.blockTitle}>
        <span>{texts.metadata}</span>
        <span className={styles.badge} title={badge.tip} data-testid="metadata-badge">
          {badge.mark} {badge.label}
        </span>
      </div>
      <dl className={styles.facts}>
        <dt>{texts.subjects}</dt>
        <dd>{subjectsText(view)}</dd>
        <dt>{texts.parties}</dt>
        <dd>{partiesText(view)}</dd>
        <dt>{texts.classification}</dt>
        <dd>{classificationText(view)}</dd>
        <dt>{texts.domain}</dt>
        <dd>{domainText(view)}</dd>
      </dl>
    </section>
  );
}

function SummaryBlock({ workspaceId, node, generate }: { workspaceId: string; node: ResourceNode; generate?: DetailsProps["onGenerateSummaryForNode"] }) {
  const kind = isFolderNode(node) ? "folder" : "file";
  const [summary, setSummary] = useState<Summary | null>(null);
  const [loading, setLoading] = useState(true);
  const [running, setRunning] = useState(false);
  const load = () => {
    setLoading(true);
    const request = isDesktopShell()
      ? invokeCommand<Summary | null>("get_file_summary", { resourceId: node.id, summaryKind: kind })
      : Promise.resolve(null);
    return request
      .then((answer) => setSummary(answer ?? null), () => setSummary(null))
      .finally(() => setLoading(false));
  };
  useEffect(() => {
    void load();
  }, [node.id]); // eslint-disable-line react-hooks/exhaustive-deps

  const run = async () => {
    setRunning(true);
    try {
      if (generate === undefined) throw new Error("no-config: summary");
      await generate(workspaceId, node.id, kind);
      await load();
    } catch (error) {
      const message = error instanceof Error ? error.message : String(error);
      if (message.startsWith("no-config:")) alertDialog(texts.needConfig, { kind: "warning", title: texts.needConfigTitle });
      else if (message !== "cancelled-by-user") alertDialog(texts.summaryFailed(message), { kind: "error" });
    } finally {
      setRunning(false);
    }
  };

  const [label, tip] = running
    ? [`⏳ ${texts.generating}`, texts.generatingTip]
    : summary !== null
      ? [`🔄 ${texts.regenerate}`, texts.regenerateTip]
      : [`✨ ${texts.generate}`, texts.generateTip];
  return (
    <section className={styles.block}>
      <div className={styles.blockTitle}>
        <span>{texts.summaryTitle}</span>
        <button type="button" className={styles.linkButton} title={tip} disabled={loading || running} onClick={() => void run()}>
          {label}
        </button>
      </div>
      {loading ? (
        <div className={styles.muted}>{texts.loadingSummary}</div>
      ) : summary !== null ? (
        <>
          <div className={styles.summaryText}>{summary.summaryText}</div>
          <div className={styles.muted}>
            {summary.modelId === PLACEHOLDER_MODEL_ID
              ? texts.placeholderFooter
              : `🤖 ${summary.modelId ?? "unknown"} v${summary.version} · ${formatTime(summary.createdAt)}`}
          </div>
        </>
      ) : (
        <div className={styles.muted}>{texts.noSummary}</div>
      )}
    </section>
  );
}

export function DetailsPane(props: DetailsProps) {
  const { workspace, selectedItem, selectedCount, preview } = props;
  if (selectedCount > 1) {
    return <EmptyState icon="📦" title={texts.multiTitle(selectedCount)} body={texts.multiHint} testId="details-multi" />;
  }
  if (selectedItem === null || workspace === undefined) {
    if (workspace === undefined) {
      return <EmptyState icon="📋" title={texts.pickOne} />;
    }
    return (
      <div data-testid="details-workspace">
        <div className={styles.card}>
          <span className={styles.cardIcon}>🗂️</span>
          <div style={{ minWidth: 0 }}>
            <div className={styles.cardName} title={workspace.name}>
              {workspace.name}
            </div>
            <div className={styles.muted}>
              {texts.workspaceKind}
              {workspace.locked === true ? texts.locked : ""}
            </div>
          </div>
        </div>
        <section className={styles.block}>
          <div className={styles.blockTitle}>{texts.description}</div>
          <DescriptionEditor
            value={workspace.description ?? ""}
            placeholder={texts.workspacePlaceholder}
            onSave={(text) => props.onUpdateWorkspaceDescription(workspace.id, text)}
          />
          <div className={styles.muted}>{workspace.locked === true ? texts.lockedNote : texts.autosaveNote}</div>
        </section>
      </div>
    );
  }
  const node = selectedItem;
  const folder = isFolderNode(node);
  return (
    <div key={node.id} data-testid="details-node">
      <div className={styles.card}>
        <span className={styles.cardIcon}>{folder ? "📁" : "📄"}</span>
        <div className={styles.cardName} title={node.name} data-testid="details-name">
          {node.name}
        </div>
      </div>
      {!folder && <FilePreview workspaceId={workspace.id} node={node} preview={preview} />}
      {!folder && <MetadataBlock workspaceId={workspace.id} node={node} />}
      <section className={styles.block} data-testid="details-basics">
        <div className={styles.blockTitle}>{texts.basics}</div>
        <dl className={styles.facts}>
          <dt>{texts.type}</dt>
          <dd>{fileTypeLabel(node)}</dd>
          <dt>{texts.location}</dt>
          <dd>{workspace.name || texts.currentWorkspace}</dd>
          <dt>{texts.modified}</dt>
          <dd>{formatTime(node.updatedAt)}</dd>
          {node.size !== undefined && (
            <>
              <dt>{texts.size}</dt>
              <dd>{node.size}</dd>
            </>
          )}
        </dl>
      </section>
      <SummaryBlock workspaceId={workspace.id} node={node} generate={props.onGenerateSummaryForNode} />
      <section className={styles.block}>
        <div className={styles.blockTitle}>
          <span>{texts.myDescription}</span>
          <span className={styles.badge} title={texts.userBadgeTip}>
            {texts.userBadge}
          </span>
        </div>
        <DescriptionEditor
          value={node.description ?? ""}
          placeholder={folder ? texts.folderPlaceholder : texts.filePlaceholder}
          onSave={(text) => props.onUpdateNodeDescription(workspace.id, node.id, text)}
        />
        {folder && <div className={styles.muted}>{texts.autosaveNote}</div>}
      </section>
    </div>
  );
}
