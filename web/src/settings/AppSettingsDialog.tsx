import { useEffect, useRef, useState, type ReactNode } from "react";
import { Button } from "../ui/Button";
import { Modal } from "../ui/Modal";
import { CURRENT_APP_VERSION, getUpdateTags, setUpdateTags } from "../platform/identity";
import type { VersionCheckResponse } from "../update";
import {
  isManualHintDisabled,
  isReadAfterSummarizeEnabled,
  readFlag,
  setManualHintDisabled,
  SETTING_KEYS,
  writeFlag,
} from "../ai";
import { settingsWritten } from "../profile/pageStore";
import { texts } from "./texts";
import styles from "./AppSettingsDialog.module.css";

interface Settings {
  readAfterSummarize: boolean;
  manualHintDisabled: boolean;
  rollupAuto: boolean;
  organizeMenu: boolean;
  reindexOnStart: boolean;
  beta: boolean;
}

const BETA_TAG = "internal";

function readSettings(): Settings {
  return {
    readAfterSummarize: isReadAfterSummarizeEnabled(),
    manualHintDisabled: isManualHintDisabled(),
    rollupAuto: readFlag(SETTING_KEYS.rollupAuto, true),
    organizeMenu: readFlag(SETTING_KEYS.organizeMenu, false),
    reindexOnStart: readFlag(SETTING_KEYS.reindexOnStart, true),
    beta: getUpdateTags().includes(BETA_TAG),
  };
}

interface AppSettingsDialogProps {
  open: boolean;
  onClose: () => void;
  runManualCheck: () => Promise<VersionCheckResponse>;
}

function Switch({
  checked,
  onChange,
  title,
  badge,
  children,
  testId,
}: {
  checked: boolean;
  onChange: (on: boolean) => void;
  title: string;
  badge: string;
  children: ReactNode;
  testId: string;
}) {
  return (
    <label className={styles.option}>
      <input type="checkbox" checked={checked} onChange={(event) => onChange(event.target.checked)} data-testid={testId} />
      <span className={styles.optionBody}>
        <span className={styles.optionTitle}>
          {title}
          <span className={styles.badge}>{badge}</span>
        </span>
        {children}
      </span>
    </label>
  );
}

function Section({ mark, title, badge, children }: { mark: string; title: string; badge?: string; children: ReactNode }) {
  return (
    <section className={styles.section}>
      <h3 className={styles.sectionTitle}>
        <span aria-hidden="true">{mark}</span>
        {title}
        {badge !== undefined && <span className={styles.badge}>{badge}</span>}
      </h3>
      {children}
    </section>
  );
}

export function AppSettingsDialog({ open, onClose, runManualCheck }: AppSettingsDialogProps) {
  const [settings, setSettings] = useState<Settings>(readSettings);
  const [status, setStatus] = useState("");
  const [checking, setChecking] = useState(false);
  const statusRef = useRef("");
  const clearTimers = useRef(new Set<ReturnType<typeof setTimeout>>());
  // A status still waiting to be cleared must not touch the dialog once it is gone.
  useEffect(() => {
    const timers = clearTimers.current;
    return () => {
      for (const timer of timers) clearTimeout(timer);
      timers.clear();
    };
  }, []);

  const showStatus = (text: string, clearAfterMs?: number, clearWhen?: (current: string) => boolean) => {
    statusRef.current = text;
    setStatus(text);
    if (clearAfterMs === undefined) return;
    const timer = setTimeout(() => {
      clearTimers.current.delete(timer);
      const current = statusRef.current;
      if (clearWhen ? clearWhen(current) : current === text) {
        statusRef.current = "";
        setStatus("");
      }
    }, clearAfterMs);
    clearTimers.current.add(timer);
  };

  useEffect(() => {
    if (!open) return;
    setSettings(readSettings());
    statusRef.current = "";
    setStatus("");
  }, [open]);

  const set = (fields: Partial<Settings>) => setSettings((current) => ({ ...current, ...fields }));

  const save = async () => {
    const hadBeta = getUpdateTags().includes(BETA_TAG);
    try {
      writeFlag(SETTING_KEYS.readAfterSummarize, settings.readAfterSummarize);
      setManualHintDisabled(settings.manualHintDisabled);
      writeFlag(SETTING_KEYS.rollupAuto, settings.rollupAuto);
      writeFlag(SETTING_KEYS.organizeMenu, settings.organizeMenu);
      writeFlag(SETTING_KEYS.reindexOnStart, settings.reindexOnStart);
      const others = getUpdateTags().filter((tag) => tag !== BETA_TAG);
      try {
        setUpdateTags(settings.beta ? [...others, BETA_TAG] : others);
      } catch {
        // The tags are a wish, not a setting the dialog can lose.
      }
      showStatus(texts.saving);
      // Shown as saved only once the program holds it: a full disk refuses the write.
      await settingsWritten();
    } catch (error) {
      showStatus(texts.saveFailed(`${error instanceof Error ? error.message : String(error)}${texts.retriedLater}`));
      return;
    }
    showStatus(texts.saved, 2000);
    if (settings.beta && !hadBeta) {
      try {
        const check = await runManualCheck();
        if (check.hasUpdate) onClose();
      } catch {
        // Saving succeeded; the check is only a courtesy.
      }
    }
  };

  const reenableHint = () => {
    setManualHintDisabled(false);
    set({ manualHintDisabled: false });
    showStatus(texts.hintReenabled, 2500);
  };

  const check = async () => {
    if (checking) return;
    setChecking(true);
    showStatus(texts.statusChecking);
    try {
      const result = await runManualCheck();
      if (result.hasUpdate) {
        onClose();
        return;
      }
      showStatus(texts.upToDate(CURRENT_APP_VERSION));
    } catch (error) {
      showStatus(texts.checkFailed(error instanceof Error ? error.message : String(error)));
    } finally {
      setChecking(false);
    }
    setTimeout(() => {
      const current = statusRef.current;
      if (current.startsWith("已是最新版本") || current.startsWith("检查失败")) {
        statusRef.current = "";
        setStatus("");
      }
    }, 4000);
  };

  return (
    <Modal
      open={open}
      onDismiss={onClose}
      title={texts.title}
      subtitle={texts.subtitle}
      closeLabel={texts.close}
      width={620}
      testId="settings-dialog"
      footer={
        <>
          <span className={styles.status} data-testid="settings-status">
            {status}
          </span>
          <Button onClick={onClose}>{texts.cancel}</Button>
          <Button variant="primary" onClick={() => void save()} data-testid="settings-save">
            {texts.save}
          </Button>
        </>
      }
    >
      <Section mark="📝" title={texts.metaSection} badge={texts.metaBadge}>
        <Switch
          checked={settings.readAfterSummarize}
          onChange={(on) => set({ readAfterSummarize: on })}
          title={texts.readAfter}
          badge={texts.readAfterBadge}
          testId="setting-read-after"
        >
          <span className={styles.text}>
            {texts.readAfterBefore}
            <code>{texts.readAfterCode}</code>
            {texts.readAfterAfter}
          </span>
          <span className={styles.note}>{texts.readAfterNote}</span>
        </Switch>
        <div className={styles.row}>
          <div className={styles.optionBody}>
            <span className={styles.optionTitle}>{texts.hint}</span>
            <span className={styles.text}>{texts.hintText}</span>
          </div>
          {settings.manualHintDisabled ? (
            <Button onClick={reenableHint} title={texts.reenableHintTitle}>
              {texts.reenableHint}
            </Button>
          ) : (
            <span className={styles.pill} title={texts.hintOnTitle}>
              {texts.hintOn}
            </span>
          )}
        </div>
      </Section>
      <Section mark="🗂️" title={texts.folderSection} badge={texts.folderBadge}>
        <Switch checked={settings.rollupAuto} onChange={(on) => set({ rollupAuto: on })} title={texts.rollup} badge={texts.rollupBadge} testId="setting-rollup">
          <span className={styles.text}>{texts.rollupText}</span>
        </Switch>
        <Switch
          checked={settings.organizeMenu}
          onChange={(on) => set({ organizeMenu: on })}
          title={texts.organize}
          badge={texts.organizeBadge}
          testId="setting-organize"
        >
          <span className={styles.text}>{texts.organizeText}</span>
          <span className={styles.warning}>{texts.organizeWarning}</span>
        </Switch>
        <Switch
          checked={settings.reindexOnStart}
          onChange={(on) => set({ reindexOnStart: on })}
          title={texts.reindex}
          badge={texts.reindexBadge}
          testId="setting-reindex"
        >
          <span className={styles.text}>{texts.reindexText}</span>
        </Switch>
      </Section>
      <Section mark="⬆️" title={texts.aboutSection}>
        <div className={styles.row}>
          <div className={styles.optionBody}>
            <span className={styles.optionTitle}>
              {texts.currentVersion} <strong>{CURRENT_APP_VERSION}</strong>
            </span>
            <span className={styles.text}>{texts.autoCheck}</span>
          </div>
          <Button onClick={() => void check()} busy={checking} disabled={checking}>
            {checking ? texts.checking : texts.check}
          </Button>
        </div>
        <Switch checked={settings.beta} onChange={(on) => set({ beta: on })} title={texts.beta} badge={texts.betaBadge} testId="setting-beta">
          <span className={styles.text}>{texts.betaText}</span>
        </Switch>
      </Section>
    </Modal>
  );
}
