/**
 * The offer of a newer build and the way through its download, check and
 * hand-over. Mounted once by the root; it learns of offers and progress
 * through the bus, and a forced offer cannot be put away until it is done,
 * unless this platform cannot install it: then nothing is downloaded and
 * the person goes on with the version they have.
 *
 *   idle ──offer──▶ prompt ──立即更新──▶ running ──done──▶ done
 *     ▲               │  ▲──────取消──────┘ │
 *     └──close────────┴◀──close── error ◀──┘ (重试 → running)
 */
import { Check, CircleX } from "lucide-react";
import { useEffect, useMemo, useReducer, useState } from "react";
import { useBusListener } from "../lib/bus";
import { Button } from "../ui/Button";
import { Modal } from "../ui/Modal";
import { Spinner } from "../ui/Spinner";
import { progressFrames } from "./progressFrames";
import { texts } from "./texts";
import {
  formatInstallerSize,
  installBlocker,
  isForced,
  readProgress,
  readVersionCheck,
  UPDATE_AVAILABLE_EVENT,
  UPDATE_PROGRESS_EVENT,
  type UpdatePhase,
  type UpdateProgress,
  type Updater,
  type VersionCheckResponse,
} from "./updater";
import styles from "./UpdateDialog.module.css";

type View = "idle" | "prompt" | "running" | "error" | "done";
type StepPhase = Exclude<UpdatePhase, "error">;

interface State {
  view: View;
  offer: VersionCheckResponse | null;
  phase: UpdatePhase;
  message: string;
  errorText: string;
  percent: number;
  bytes: number;
  total: number;
  /** The installer types the platform hands over; null until known. */
  types: readonly string[] | null;
}

type Action =
  | { type: "offer"; offer: VersionCheckResponse }
  | { type: "types"; types: readonly string[] | null }
  | { type: "progress"; progress: UpdateProgress }
  | { type: "start" }
  | { type: "cancel" }
  | { type: "close" };

const IDLE: State = { view: "idle", offer: null, phase: "downloading", message: "", errorText: "", percent: 0, bytes: 0, total: 0, types: null };
const STEPS: readonly StepPhase[] = ["downloading", "verifying", "launching", "done"];

/** How long a download may receive nothing before the dialog says it is waiting, and how often that time is counted on. */
export const WAITING_AFTER_MS = 3_000;

/** Whole seconds since the count of bytes last moved while `active`; null until WAITING_AFTER_MS have passed. */
function useSecondsWaiting(active: boolean, bytes: number): number | null {
  const [waited, setWaited] = useState<number | null>(null);
  useEffect(() => {
    setWaited(null);
    if (!active) return;
    const since = Date.now();
    let timer: ReturnType<typeof setTimeout>;
    const look = (delay: number) => {
      timer = setTimeout(() => {
        setWaited(Math.floor((Date.now() - since) / 1000));
        look(1_000);
      }, delay);
    };
    look(WAITING_AFTER_MS);
    return () => clearTimeout(timer);
  }, [active, bytes]);
  return waited;
}

/** Sizes while bytes arrive: the count starts at "0 B" rather than nothing. */
const countText = (bytes: number) => formatInstallerSize(bytes) || "0 B";

const blockerOf = (state: State) => (state.offer === null ? null : installBlocker(state.offer, state.types));

const closable = (state: State) =>
  state.offer !== null && state.view !== "running" && (!isForced(state.offer) || state.view === "done" || blockerOf(state) !== null);

function reduce(state: State, action: Action): State {
  switch (action.type) {
    case "offer":
      if (state.view === "running" || state.view === "done") return state;
      return { ...state, view: "prompt", offer: action.offer, errorText: "" };
    case "types":
      return { ...state, types: action.types };
    case "progress": {
      if (state.offer === null) return state;
      const { phase, message, errorMsg, ...counts } = action.progress;
      const next: State = { ...state, phase, ...(message !== undefined ? { message } : {}) };
      if (phase === "downloading") return { ...next, ...counts };
      if (phase === "error") return { ...next, view: "error", errorText: errorMsg || texts.unknownError };
      if (phase === "done") return { ...next, view: "done" };
      return next;
    }
    case "start":
      if (state.offer === null) return state;
      return {
        ...state,
        view: "running",
        phase: "downloading",
        message: texts.startingDownload,
        percent: 0,
        bytes: 0,
        total: state.offer.fileSize ?? 0,
        errorText: "",
      };
    case "cancel":
      if (state.view !== "running") return state;
      return { ...state, view: "prompt", phase: "downloading", message: "", percent: 0, bytes: 0 };
    case "close":
      return closable(state) ? { ...IDLE, types: state.types } : state;
  }
}

function Badge({ offer }: { offer: VersionCheckResponse }) {
  const kind = isForced(offer) ? "force" : offer.decision === "recommend" ? "recommend" : "optional";
  return (
    <span className={`${styles.badge} ${styles[kind]}`} data-testid="update-badge">
      {texts.badges[kind]}
    </span>
  );
}

function Progress({ state }: { state: State }) {
  const running = state.view === "running";
  const step = state.view === "done" ? "done" : (state.phase as StepPhase);
  const label = texts.phases[step];
  const current = STEPS.indexOf(step);
  const percent = Math.min(100, Math.max(0, state.percent));
  const downloading = running && step === "downloading";
  const waited = useSecondsWaiting(downloading, state.bytes);
  return (
    <div className={styles.progress}>
      <div className={styles.phase}>
        {running ? <Spinner size={16} /> : <Check size={18} className={styles.doneIcon} aria-hidden />}
        <span data-testid="update-phase">{label}</span>
      </div>
      {downloading && (
        <>
          <div className={styles.counts} data-testid="update-counts">
            {state.total > 0 ? `${percent}% · ${countText(state.bytes)} / ${countText(state.total)}` : countText(state.bytes)}
          </div>
          <div className={styles.bar} role="progressbar" aria-valuemin={0} aria-valuemax={100} aria-valuenow={state.total > 0 ? percent : undefined}>
            <div className={styles.fill} style={{ width: `${state.total > 0 ? percent : 8}%` }} data-testid="update-bar" />
          </div>
          {waited !== null && (
            <div className={styles.waiting} role="status" data-testid="update-waiting">
              {texts.waitingForData(waited)}
            </div>
          )}
        </>
      )}
      {state.message !== "" && state.message !== label && <div className={styles.message}>{state.message}</div>}
      <ol className={styles.trail} data-testid="update-trail">
        {STEPS.map((s, i) => (
          <li key={s} className={i === current ? styles.currentStep : i < current ? styles.doneStep : undefined} aria-current={i === current ? "step" : undefined}>
            {texts.phases[s].replace(/…$/, "")}
          </li>
        ))}
      </ol>
    </div>
  );
}

export function UpdateDialog({ updater }: { updater: Updater }) {
  const [state, dispatch] = useReducer(reduce, IDLE);

  useBusListener(UPDATE_AVAILABLE_EVENT, (detail) => {
    const offer = readVersionCheck(detail);
    if (offer.hasUpdate && offer.latestVersion) dispatch({ type: "offer", offer });
  });
  const frames = useMemo(() => progressFrames((progress) => dispatch({ type: "progress", progress })), []);
  useEffect(() => () => frames.cancel(), [frames]);
  useEffect(() => {
    let live = true;
    void updater.installerTypes().then((types) => live && dispatch({ type: "types", types }));
    return () => {
      live = false;
    };
  }, [updater]);
  useBusListener(UPDATE_PROGRESS_EVENT, (detail) => {
    const progress = readProgress(detail);
    if (progress !== null) frames.push(progress);
  });

  const { offer, view } = state;
  if (offer === null || view === "idle") return null;
  const forced = isForced(offer);
  const blocker = blockerOf(state);

  const start = () => {
    dispatch({ type: "start" });
    updater.runUpdateFlow(offer).catch(() => {
      // The failure has arrived as a progress event already.
    });
  };
  const close = () => dispatch({ type: "close" });

  // Where the platform cannot install, 之后提醒 (optional) or 继续使用 (forced) takes 立即更新's place.
  const footer =
    view === "prompt" ? (
      forced && blocker !== null ? (
        <Button variant="primary" autoFocus onClick={close}>
          {texts.goOn}
        </Button>
      ) : (
        <>
          {!forced && (
            <>
              <Button
                variant="ghost"
                onClick={() => {
                  if (offer.latestVersion) updater.skipVersion(offer.latestVersion);
                  close();
                }}
              >
                {texts.skip}
              </Button>
              <Button {...(blocker !== null ? { variant: "primary", autoFocus: true } : {})} onClick={close}>
                {texts.remindLater}
              </Button>
            </>
          )}
          {blocker === null && (
            <Button variant="primary" autoFocus onClick={start} data-testid="update-now">
              {texts.updateNow}
            </Button>
          )}
        </>
      )
    ) : view === "running" ? (
      <>
        <span className={styles.footerNote}>{texts.runningFooter}</span>
        {state.phase === "downloading" && (
          <Button
            onClick={() => {
              dispatch({ type: "cancel" });
              updater.cancelDownload().catch(() => undefined);
            }}
          >
            {texts.cancel}
          </Button>
        )}
      </>
    ) : view === "error" ? (
      <>
        <Button onClick={() => updater.openUpdatesDir().catch(() => undefined)}>{texts.openFolder}</Button>
        {!forced && (
          <Button
            onClick={() => {
              close();
              updater.checkAgainLater();
            }}
          >
            {texts.tryLater}
          </Button>
        )}
        <Button variant="primary" autoFocus onClick={start}>
          {texts.retry}
        </Button>
      </>
    ) : (
      <Button variant="primary" autoFocus onClick={close}>
        {texts.gotIt}
      </Button>
    );

  return (
    <Modal
      open
      onDismiss={close}
      dismissable={closable(state)}
      title={
        <span className={styles.title}>
          {texts.title(offer.latestVersion ?? "")}
          <Badge offer={offer} />
        </span>
      }
      subtitle={texts.current(formatInstallerSize(offer.fileSize))}
      {...((!forced || blocker !== null) && view !== "running" ? { closeLabel: texts.close } : {})}
      width={560}
      footer={footer}
      testId="update-dialog"
    >
      {view === "prompt" && (
        <section className={styles.notes}>
          <h3 className={styles.heading}>{texts.notesHeading}</h3>
          {offer.releaseNotes ? (
            <pre className={styles.notesText} data-testid="update-notes">
              {offer.releaseNotes}
            </pre>
          ) : (
            <p className={styles.muted}>{texts.noNotes}</p>
          )}
          {forced && <p className={styles.forcedNote}>{blocker !== null ? texts.forcedCannotInstallNote : texts.forcedNote}</p>}
          {blocker !== null && (
            <p className={styles.blocked} data-testid="update-blocked">
              {blocker}
            </p>
          )}
        </section>
      )}
      {(view === "running" || view === "done") && <Progress state={state} />}
      {view === "error" && (
        <section className={styles.error} data-testid="update-error">
          <div className={styles.phase}>
            <CircleX size={18} className={styles.errorIcon} aria-hidden />
            <span>{texts.failed}</span>
          </div>
          <pre className={styles.errorText}>{state.errorText || texts.unknownError}</pre>
          <p className={styles.muted}>
            {texts.errorHint}
            {!forced && texts.errorHintOptional}
          </p>
        </section>
      )}
    </Modal>
  );
}
