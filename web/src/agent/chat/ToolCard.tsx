/** One tool call of an answer: its state, its approval buttons, its result. */
import { AlertCircle, Check, ChevronRight, CircleSlash, Clock, FolderOpen, Hourglass, Loader2, ShieldQuestion, X } from "lucide-react";
import { useEffect, useMemo, useRef, useState } from "react";
import type { ApprovalAnswer, SubAgentProgress } from "../loop/types";
import type { StoredToolCall } from "../store/types";
import { revealInExplorer } from "../../explorer";
import { resourceService } from "../../resources";
import { plannedChanges } from "../tools/changes";
import { ChangeList } from "./ChangeList";
import {
  argumentSummary,
  cardBadges,
  formatDuration,
  jsonPreview,
  parseJsonObject,
  resultText,
  textPreview,
  toolLabel,
  type CardState,
} from "./format";
import { ImageAsLink } from "./Markdown";
import { texts } from "./texts";
import controls from "./controls.module.css";
import styles from "./ToolCard.module.css";

function StateIcon({ state }: { state: CardState }) {
  if (state === "pending") return <ShieldQuestion size={14} className={styles.iconPending} aria-hidden />;
  if (state === "waiting") return <Clock size={14} className={styles.iconMuted} aria-hidden />;
  if (state === "interrupted") return <CircleSlash size={14} className={styles.iconMuted} aria-hidden />;
  if (state === "error") return <AlertCircle size={14} className={styles.iconError} aria-hidden />;
  if (state === "running") return <Loader2 size={14} className={styles.iconRunning} aria-hidden />;
  return <Check size={14} className={styles.iconSuccess} aria-hidden />;
}

/** A JSON view of a card, laid out only while shown. */
function JsonBlock({ text }: { text: string }) {
  const shown = useMemo(() => jsonPreview(text), [text]);
  return <pre className={styles.json}>{shown}</pre>;
}

export function ToolCard({
  call,
  state,
  workspaceId,
  onAnswer,
}: {
  call: StoredToolCall;
  /** Its place in the turn decides whether an unanswered call runs or waits. */
  state: CardState;
  workspaceId: string;
  /** Null when the run asking is another page's. */
  onAnswer: ((answer: ApprovalAnswer) => void) | null;
}) {
  const [open, setOpen] = useState(state === "pending");
  // A card opens while it waits for an answer and folds once answered.
  const wasPending = useRef(state === "pending");
  useEffect(() => {
    if (state === "pending") setOpen(true);
    else if (wasPending.current) setOpen(false);
    wasPending.current = state === "pending";
  }, [state]);
  const args = useMemo(() => parseJsonObject(call.arguments), [call.arguments]);
  const summary = argumentSummary(args);
  const badges = useMemo(() => cardBadges(call, args), [call, args]);
  const changes = useMemo(() => (args === null ? [] : plannedChanges(call.name, args)), [call.name, args]);
  const denied = call.approvalStatus === "denied";
  const canvas = call.name === "canvas_create";
  return (
    <div className={`${styles.toolCard} ${styles[`tool_${state}`]}`} data-testid="tool-card" data-state={state} data-tool={call.name}>
      <button type="button" className={styles.toolHeader} aria-expanded={open} onClick={() => setOpen((o) => !o)}>
        <StateIcon state={state} />
        <span className={styles.toolLabel}>{toolLabel(call.name)}</span>
        {state === "pending" && <span className={styles.toolTag}>{texts.pendingSuffix}</span>}
        {denied && <span className={styles.toolTagError}>{texts.deniedSuffix}</span>}
        {state === "waiting" && (
          <span className={styles.toolTagMuted} title={texts.waitingTitle}>
            {texts.waitingSuffix}
          </span>
        )}
        {state === "interrupted" && <span className={styles.toolTagMuted}>{texts.interruptedSuffix}</span>}
        {summary !== "" && (
          <span className={styles.toolSummary} title={summary}>
            {summary}
          </span>
        )}
        {(state === "error" || state === "interrupted") && !denied && call.error !== undefined && (
          <span className={styles.toolError} title={call.error}>
            {call.error}
          </span>
        )}
        <span className={styles.toolBadges}>
          {badges.template !== null && (
            <span className={controls.badge} title={texts.templateBadgeTitle}>
              🎯 {badges.template}
            </span>
          )}
          {badges.hits !== null && (
            <span className={controls.badge} title={texts.hitsBadgeTitle}>
              {texts.hitsBadge(badges.hits)}
            </span>
          )}
          {badges.tokens !== null && (
            <span className={controls.badge} title={texts.tokenBadgeTitle}>
              {texts.tokenBadge(badges.tokens)}
            </span>
          )}
        </span>
        <ChevronRight size={14} className={`${controls.chevron} ${open ? controls.chevronOpen : ""}`} aria-hidden />
      </button>
      {state === "pending" && (
        <div className={styles.approval}>
          {changes.length > 0 && <ChangeList changes={changes} workspaceId={workspaceId} />}
          <div className={styles.sectionTitle}>{canvas ? texts.canvasArgsTitle : texts.argsTitle}</div>
          <JsonBlock text={call.arguments} />
          {onAnswer !== null && (
            <div className={styles.approvalButtons}>
              <button type="button" className={controls.approve} onClick={() => onAnswer("approve")}>
                {canvas ? texts.canvasApprove : texts.approve}
              </button>
              <button type="button" className={controls.deny} onClick={() => onAnswer("deny")}>
                {canvas ? texts.canvasDeny : texts.deny}
              </button>
            </div>
          )}
          <div className={styles.hint}>{onAnswer === null ? texts.askedElsewhere : canvas ? texts.canvasHint : texts.approveHint}</div>
        </div>
      )}
      {call.name === "delegate_task" && call.subAgentProgress !== undefined && <DelegateProgress progress={call.subAgentProgress} />}
      {state === "success" && <ResultView call={call} workspaceId={workspaceId} />}
      {open && state !== "pending" && (
        <div className={styles.toolDetails}>
          <div className={styles.sectionTitle}>{texts.details.args}</div>
          <JsonBlock text={call.arguments} />
          {call.result !== undefined && (
            <>
              <div className={styles.sectionTitle}>{texts.details.result}</div>
              <JsonBlock text={call.result} />
            </>
          )}
          {call.error !== undefined && (
            <>
              <div className={styles.sectionTitle}>{texts.details.error}</div>
              <pre className={`${styles.json} ${styles.jsonError}`}>{textPreview(call.error)}</pre>
            </>
          )}
        </div>
      )}
    </div>
  );
}

const record = (value: unknown): Record<string, unknown> | null =>
  typeof value === "object" && value !== null && !Array.isArray(value) ? (value as Record<string, unknown>) : null;
const str = (value: unknown): string | null => (typeof value === "string" && value !== "" ? value : null);
const num = (value: unknown): number => (typeof value === "number" && Number.isFinite(value) ? value : 0);

/** A file the tool saved into the workspace: {savedPath, nodeId} or {savedPath, error}. */
interface SavedFile {
  savedPath: string;
  nodeId: string | null;
  error: string | null;
}

function savedFiles(data: Record<string, unknown>): SavedFile[] {
  const list = Array.isArray(data.savedFiles) ? data.savedFiles : data.savedFile !== undefined ? [data.savedFile] : [];
  return list.flatMap((entry) => {
    const item = record(entry);
    const savedPath = str(item?.savedPath);
    return item === null || savedPath === null ? [] : [{ savedPath, nodeId: str(item.nodeId), error: str(item.error) }];
  });
}

/** The saved file's preview address; the Base64 the model produced is never kept, so the file is the source. */
function usePreviewUrl(workspaceId: string, nodeId: string | null): string | null {
  const [url, setUrl] = useState<string | null>(null);
  useEffect(() => {
    if (nodeId === null) return;
    let live = true;
    resourceService.getResourcePreview(workspaceId, nodeId).then(
      (preview) => live && setUrl(preview?.previewUrl ?? null),
      (error: unknown) => console.warn("[AiChatPanel] preview of saved file failed:", error),
    );
    return () => {
      live = false;
    };
  }, [workspaceId, nodeId]);
  return url;
}

const remoteUrl = (value: unknown): string | null => {
  const url = str(value);
  return url !== null && /^https?:/i.test(url) ? url : null;
};

function SavedImage({ workspaceId, file, fallback, caption, index }: {
  workspaceId: string;
  file: SavedFile | undefined;
  fallback: string | null;
  caption: string | null;
  index: number;
}) {
  const preview = usePreviewUrl(workspaceId, file?.nodeId ?? null);
  const alt = caption ?? texts.imageAlt(index + 1);
  // Only the saved file is drawn; the vendor's address is offered as a link, never loaded.
  return (
    <figure className={styles.imageCell}>
      {preview !== null ? (
        <img src={preview} alt={alt} />
      ) : fallback !== null ? (
        <ImageAsLink src={fallback} alt={alt} />
      ) : (
        <div className={styles.imageMissing}>🖼</div>
      )}
      {caption !== null && <figcaption title={caption}>{caption}</figcaption>}
      {file !== undefined && (
        <div className={styles.resultPath} title={file.savedPath}>
          {file.savedPath}
        </div>
      )}
      {file?.error != null && (
        <div className={styles.toolError} title={file.error}>
          {file.error}
        </div>
      )}
    </figure>
  );
}

function SavedAudio({ workspaceId, file, mime }: { workspaceId: string; file: SavedFile | undefined; mime: string }) {
  const preview = usePreviewUrl(workspaceId, file?.nodeId ?? null);
  return (
    <div className={styles.resultBlock}>
      {preview !== null && (
        <audio controls className={styles.audio}>
          <source src={preview} type={mime} />
        </audio>
      )}
      {file !== undefined && <div className={file.error === null ? styles.resultPath : styles.toolError}>{file.error ?? file.savedPath}</div>}
    </div>
  );
}

function ResultView({ call, workspaceId }: { call: StoredToolCall; workspaceId: string }) {
  const result = parseJsonObject(call.result);
  const data = record(result?.data) ?? result;
  if (data === null) return null;
  const files = savedFiles(data);
  if (call.name === "image_generate") {
    const images = (Array.isArray(data.images) ? data.images : []).flatMap((entry) => {
      const item = record(entry);
      return item === null ? [] : [item];
    });
    const count = Math.max(images.length, files.length);
    if (count === 0) return null;
    return (
      <div className={styles.imageGrid}>
        {Array.from({ length: count }, (_, i) => (
          <SavedImage
            key={i}
            workspaceId={workspaceId}
            index={i}
            file={files[i]}
            fallback={remoteUrl(images[i]?.url)}
            caption={str(images[i]?.revised_prompt) ?? str(images[i]?.revisedPrompt)}
          />
        ))}
      </div>
    );
  }
  if (call.name === "tts_speak") return <SavedAudio workspaceId={workspaceId} file={files[0]} mime={str(data.mime) ?? "audio/mpeg"} />;
  const text = resultText(call.name, data);
  if (text !== null) return <div className={styles.resultText} data-testid="tool-result-text">{text}</div>;
  if (call.name === "export_resources") return <ExportReportView data={data} />;
  return null;
}

function ExportReportView({ data }: { data: Record<string, unknown> }) {
  const report = record(data.report) ?? {};
  const target = str(report.targetDir) ?? str(report.target_dir);
  const failed = Array.isArray(report.failed) ? report.failed.length : num(report.failed);
  const scope = str(record(data.scope)?.label);
  return (
    <div className={styles.resultBlock} data-testid="export-report">
      {scope !== null && <div className={styles.resultLine}>{texts.exportScope(scope)}</div>}
      <div className={styles.badgeRow}>
        <span className={controls.badgeGood}>{texts.exportCopied(num(report.copied))}</span>
        {num(report.skipped) > 0 && <span className={controls.badge}>{texts.exportSkipped(num(report.skipped))}</span>}
        {num(report.renamed) > 0 && <span className={controls.badge}>{texts.exportRenamed(num(report.renamed))}</span>}
        {failed > 0 && <span className={controls.badgeBad}>{texts.exportFailed(failed)}</span>}
      </div>
      {target !== null && (
        <div className={styles.resultPathRow}>
          <span className={styles.resultPath} title={target}>
            {target}
          </span>
          <button
            type="button"
            className={controls.ghostSmall}
            title={texts.revealTitle}
            onClick={() => void revealInExplorer(target).catch((error: unknown) => console.warn("[AiChatPanel] reveal failed:", error))}
          >
            <FolderOpen size={12} aria-hidden />
            {texts.reveal}
          </button>
        </div>
      )}
    </div>
  );
}

function useNow(active: boolean): number {
  const [now, setNow] = useState(() => Date.now());
  useEffect(() => {
    if (!active) return;
    const timer = setInterval(() => setNow(Date.now()), 1000);
    return () => clearInterval(timer);
  }, [active]);
  return now;
}

export function DelegateProgress({ progress }: { progress: SubAgentProgress }) {
  const now = useNow(progress.running.length > 0);
  const percent = progress.total === 0 ? 0 : Math.round((progress.completed / progress.total) * 100);
  return (
    <div className={styles.delegate} data-testid="delegate-progress">
      <div className={styles.delegateHead}>
        <span>{texts.delegateTitle(progress.completed, progress.total)}</span>
        <span className={styles.delegatePercent}>{percent}%</span>
      </div>
      <div className={styles.progressTrack}>
        <div className={styles.progressBar} style={{ width: `${percent}%` }} />
      </div>
      {progress.running.length > 0 && (
        <>
          <div className={styles.delegateGroup}>{texts.delegateRunning(progress.running.length)}</div>
          {progress.running.map((task) => (
            <div key={task.taskIdx} className={styles.delegateRow}>
              <Loader2 size={12} className={styles.iconRunning} aria-hidden />
              <span className={styles.taskIndex}>#{task.taskIdx + 1}</span>
              <span className={styles.taskGoal} title={task.goal}>
                {task.goal.length > 40 ? `${task.goal.slice(0, 40)}…` : task.goal}
              </span>
              <span className={styles.taskTime}>{formatDuration(now - task.startedAt)}</span>
            </div>
          ))}
        </>
      )}
      {progress.finished.length > 0 && (
        <>
          <div className={styles.delegateGroup}>{texts.delegateFinished(progress.finished.length)}</div>
          {progress.finished.map((task) => (
            <div key={task.taskIdx} className={styles.delegateRow}>
              {task.status === "completed" ? (
                <Check size={12} className={styles.iconSuccess} aria-hidden />
              ) : task.status === "error" ? (
                <X size={12} className={styles.iconError} aria-hidden />
              ) : (
                <Hourglass size={12} className={styles.iconMuted} aria-hidden />
              )}
              <span className={styles.taskIndex}>#{task.taskIdx + 1}</span>
              <span className={styles.taskGoal}>{texts.subStatus[task.status]}</span>
              <span className={styles.taskTime}>{formatDuration(task.durationMs)}</span>
            </div>
          ))}
        </>
      )}
    </div>
  );
}
