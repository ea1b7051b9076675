import * as Switch from "@radix-ui/react-switch";
import { Lock, RefreshCw } from "lucide-react";
import { useCallback, useEffect, useRef, useState } from "react";
import { getUserCapabilities, loadCapabilityCatalog, saveUserCapabilities } from "../../account";
import {
  getCapabilitiesAsRecord,
  getCapabilitiesByGroup,
  resetAllSkipPrompts,
  setCapabilitiesFromCatalog,
  upsertCapability,
  type CapabilityView,
} from "../capabilities";
import { wizardTexts } from "./texts";
import styles from "./Wizard.module.css";

const t = wizardTexts.switches;
const message = (error: unknown, fallback: string) => (error instanceof Error && error.message ? error.message : fallback);

/** The hosted capability switches; a switch is saved on the platform at once. */
export function OfficialCapabilitySwitches() {
  const [groups, setGroups] = useState<Record<string, CapabilityView[]>>(getCapabilitiesByGroup);
  const [loading, setLoading] = useState(false);
  const [error, setError] = useState("");
  const [restored, setRestored] = useState(false);
  const timer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);

  const load = useCallback(async () => {
    setLoading(true);
    setError("");
    try {
      const [catalog, states] = await Promise.all([loadCapabilityCatalog(true), getUserCapabilities()]);
      const entries = catalog?.capabilities ?? [];
      const userStates = states ?? [];
      if (entries.length > 0) setCapabilitiesFromCatalog(entries, userStates);
      else {
        setCapabilitiesFromCatalog(
          userStates.map((s) => ({ code: s.code, name: s.name, groupName: s.groupName || t.other, defaultEnabled: s.enabled })),
          userStates,
        );
      }
      setGroups(getCapabilitiesByGroup());
    } catch (failure) {
      setError(message(failure, t.loadFailed));
    } finally {
      setLoading(false);
    }
  }, []);

  useEffect(() => {
    void load();
    return () => clearTimeout(timer.current);
  }, [load]);

  const toggle = async (code: string, enabled: boolean) => {
    const before = getCapabilitiesAsRecord()[code] ?? !enabled;
    upsertCapability(code, enabled);
    setGroups(getCapabilitiesByGroup());
    setError("");
    try {
      await saveUserCapabilities(getCapabilitiesAsRecord());
    } catch (failure) {
      upsertCapability(code, before);
      setGroups(getCapabilitiesByGroup());
      setError(message(failure, t.saveFailed));
    }
  };

  const restore = () => {
    resetAllSkipPrompts();
    setRestored(true);
    clearTimeout(timer.current);
    timer.current = setTimeout(() => setRestored(false), 2000);
  };

  const keys = Object.keys(groups);
  const known = keys.filter((k) => k in t.groups);
  const shown = keys.some((k) => ["basic", "recognition", "generation"].includes(k)) ? known : keys;

  return (
    <section className={styles.panel} data-testid="capability-switches">
      <div className={styles.panelHead}>
        <span className={styles.panelTitle}>{t.title}</span>
        <button type="button" className={styles.iconButton} title={t.refresh} aria-label={t.refresh} onClick={() => void load()}>
          <RefreshCw size={14} className={loading ? styles.spinning : undefined} />
        </button>
      </div>
      <p className={styles.muted}>{t.intro}</p>
      {error !== "" && (
        <p className={styles.error} role="alert">
          {error}
        </p>
      )}
      {keys.length === 0 ? (
        <p className={styles.muted}>{loading ? t.loading : t.empty}</p>
      ) : (
        shown.map((key) => (
          <div key={key} className={styles.switchGroup}>
            <div className={styles.groupTitle}>
              {t.groups[key]?.title ?? (groups[key]?.[0]?.groupName || key)}
              {t.groups[key] !== undefined && <span className={styles.muted}> · {t.groups[key]?.hint}</span>}
            </div>
            {groups[key]?.map((c) => (
              <div key={c.code} className={styles.switchRow} data-testid={`capability-${c.code}`}>
                <div className={styles.switchText}>
                  <span>{c.name}</span>
                  <code className={styles.code}>{c.code}</code>
                </div>
                {c.isCore ? (
                  <span className={styles.core}>
                    <Lock size={12} /> {t.core}
                  </span>
                ) : (
                  <label className={styles.switchLabel}>
                    <span className={c.enabled ? styles.on : styles.muted}>{c.enabled ? t.on : t.off}</span>
                    <Switch.Root
                      className={styles.switch}
                      checked={c.enabled}
                      onCheckedChange={(on) => void toggle(c.code, on)}
                      aria-label={c.name}
                    >
                      <Switch.Thumb className={styles.switchThumb} />
                    </Switch.Root>
                  </label>
                )}
              </div>
            ))}
          </div>
        ))
      )}
      <div className={styles.resetRow}>
        <div>
          <div className={styles.groupTitle}>{t.resetTitle}</div>
          <div className={styles.muted}>{t.resetText}</div>
        </div>
        <button type="button" className={styles.smallButton} onClick={restore}>
          {restored ? t.resetDone : t.resetButton}
        </button>
      </div>
    </section>
  );
}
