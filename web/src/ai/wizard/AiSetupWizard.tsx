/**
 * The AI setup wizard: hosted models or the user's own vendors, and per
 * scenario the steps pick a vendor → pick a model → live test, which binds
 * the model when it passes.
 */
import * as Tabs from "@radix-ui/react-tabs";
import { ArrowLeft, Eye, EyeOff, ExternalLink } from "lucide-react";
import { useEffect, useRef, useState } from "react";
import {
  AuthForm,
  displayName,
  getCurrentUser,
  getInviteCode,
  getTokenBalance,
  type Invite,
  inviteLinkOf,
  isSignedIn,
  loadPlatformUsage,
  type StoredSession,
  type UserInfo,
  userInitial,
} from "../../account";
import { BUS, dispatchBus, isRecord, useBusListener } from "../../lib/bus";
import { openExternal } from "../../resources";
import { Button } from "../../ui/Button";
import { Modal } from "../../ui/Modal";
import { Spinner } from "../../ui/Spinner";
import { onSettingsWrites, settingsWritten } from "../../profile/pageStore";
import { findCatalogEntry, MODEL_CAPABILITIES } from "../catalog";
import {
  BUSINESS_SCENARIOS,
  getAiSource,
  getScenarioMap,
  isBusinessScenario,
  scenarioOf,
  SCENARIO_GROUPS,
  setAiSource,
  type AiSource,
  type ScenarioId,
} from "../scenarios";
import type { ScenarioTestOutcome } from "../testers";
import { listVendors, keyPageOf, type AiVendorConfig } from "../vendors";
import { AgentRunParametersPanel } from "./AgentRunParametersPanel";
import { OfficialCapabilitySwitches } from "./OfficialCapabilitySwitches";
import { wizardTexts as t } from "./texts";
import {
  bindingKept,
  candidateModels,
  capabilityLabel,
  chooseVendor,
  fetchAndMergeModels,
  needsKey,
  passTitle,
  rechargeHint,
  recommendedModel,
  requirementText,
  saveTypedKey,
  SCENARIO_ICON,
  testAndBind,
  vendorChoices,
  vendorIcon,
  VENDOR_REGION,
} from "./wizardFlow";
import styles from "./Wizard.module.css";

type Step = "pickVendor" | "pickModel" | "test";
type Flow = { scenario: ScenarioId; step: Step } | null;

/** Where the wizard opens instead of its hub: one vendor's key and model for a scenario. */
export interface WizardStart {
  vendorId: string;
  modelId: string | null;
  scenario: ScenarioId;
}

/** The start asked for by an open-wizard event's detail, if it names a vendor and a scenario. */
export function wizardStartOf(detail: unknown): WizardStart | null {
  if (!isRecord(detail) || typeof detail.vendorId !== "string" || !isBusinessScenario(detail.scenario)) return null;
  return { vendorId: detail.vendorId, modelId: typeof detail.modelId === "string" ? detail.modelId : null, scenario: detail.scenario };
}

interface WizardProps {
  open: boolean;
  start?: WizardStart | null;
  onClose: () => void;
  onSignedIn?: (session: StoredSession) => void;
}

/** A model row names every capability in words; test details keep their own shorter table. */
const catalogueCapabilityLabel = (id: string): string => MODEL_CAPABILITIES.find((c) => c.id === id)?.label ?? id;

const errorMessage = (error: unknown) => (error instanceof Error ? error.message : String(error));

export function AiSetupWizard({ open, start = null, onClose, onSignedIn }: WizardProps) {
  const [source, setSource] = useState<AiSource>(getAiSource);
  const [flow, setFlow] = useState<Flow>(null);
  const [vendor, setVendor] = useState<AiVendorConfig | null>(null);
  const [keyText, setKeyText] = useState("");
  const [showKey, setShowKey] = useState(false);
  const [picked, setPicked] = useState<string | null>(null);
  // The wizard's own pick follows the recommendation as the list grows; the person's pick stays.
  const [pickedByUser, setPickedByUser] = useState(false);
  const [fetching, setFetching] = useState(false);
  const [fetchedCount, setFetchedCount] = useState<number | null>(null);
  const [outcome, setOutcome] = useState<ScenarioTestOutcome | null>(null);
  /** Why the binding the test made is not written yet (a full disk); null once it is. */
  const [notKept, setNotKept] = useState<string | null>(null);
  const [testing, setTesting] = useState(false);
  const [error, setError] = useState("");
  const [, setVersion] = useState(0);
  const fetchRun = useRef(0);

  useEffect(() => {
    if (!open) return;
    const startVendor = start === null ? undefined : listVendors().find((v) => v.id === start.vendorId);
    setFlow(start !== null && startVendor !== undefined ? { scenario: start.scenario, step: "pickModel" } : null);
    setSource(getAiSource());
    setVendor(startVendor ?? null);
    setKeyText("");
    setShowKey(false);
    setPicked(startVendor === undefined ? null : (start?.modelId ?? null));
    setPickedByUser(startVendor !== undefined && start?.modelId !== null);
    setFetchedCount(null);
    setOutcome(null);
    setError("");
  }, [open, start]);

  useBusListener(BUS.aiSourceChanged, () => setSource(getAiSource()));

  const chooseSource = (next: string) => {
    const value: AiSource = next === "byok" ? "byok" : "official";
    setAiSource(value);
    setSource(value);
    dispatchBus(BUS.aiSourceChanged);
  };

  const refreshVendor = (id: string) => setVendor(listVendors().find((v) => v.id === id) ?? null);

  const fetchModels = async (id: string) => {
    const run = ++fetchRun.current;
    setFetching(true);
    try {
      const count = await fetchAndMergeModels(id);
      if (run !== fetchRun.current) return;
      setFetchedCount(count);
      refreshVendor(id);
    } finally {
      if (run === fetchRun.current) setFetching(false);
    }
  };

  const pickVendor = (type: string) => {
    if (flow === null) return;
    try {
      const chosen = chooseVendor(type);
      setVendor(chosen);
      setKeyText(chosen.apiKey);
      setPicked(null);
    setPickedByUser(false);
      setFetchedCount(null);
      setError("");
      setFlow({ ...flow, step: "pickModel" });
      void fetchModels(chosen.id);
    } catch (failure) {
      setError(errorMessage(failure));
    }
  };

  const runTest = async () => {
    if (flow === null || vendor === null || picked === null) return;
    setError("");
    try {
      await saveTypedKey(vendor, keyText);
    } catch (failure) {
      setError(errorMessage(failure));
      return;
    }
    setFlow({ ...flow, step: "test" });
    setOutcome(null);
    setTesting(true);
    const result = await testAndBind(vendor.id, picked, flow.scenario);
    // Shown as bound only once the program holds it.
    setNotKept(await settingsWritten().then(() => null, (failure: unknown) => errorMessage(failure)));
    setOutcome(result);
    setTesting(false);
    refreshVendor(vendor.id);
    setVersion((n) => n + 1);
  };

  const scenarioLabel = flow === null ? "" : scenarioOf(flow.scenario).label;
  const title =
    flow === null ? (
      t.title
    ) : (
      <span className={styles.titleRow}>
        <button type="button" className={styles.back} title={t.backTitle} onClick={() => setFlow(null)} data-testid="wizard-back">
          <ArrowLeft size={14} /> {t.back}
        </button>
        {t.flowTitle(scenarioLabel)}
      </span>
    );
  const status = flow === null ? t.status.hub : flow.step === "test" ? t.status.test : t.status[flow.step];

  return (
    <Modal
      open={open}
      onDismiss={onClose}
      title={title}
      closeLabel={t.close}
      width={760}
      testId="ai-wizard"
      footer={
        <div className={styles.footer}>
          <span className={styles.muted} data-testid="wizard-status">
            {status}
          </span>
          {flow === null && (
            <Button variant="primary" onClick={onClose}>
              {t.done}
            </Button>
          )}
        </div>
      }
    >
      <div className={styles.wizard}>
        {error !== "" && (
          <p className={styles.error} role="alert" data-testid="wizard-error">
            {error}
          </p>
        )}
        {flow === null ? (
          <Hub
            open={open}
            source={source}
            onSource={chooseSource}
            onOpenScenario={(scenario) => {
              setError("");
              setFlow({ scenario, step: "pickVendor" });
            }}
            onSignedIn={(session) => {
              onSignedIn?.(session);
              onClose();
            }}
          />
        ) : flow.step === "pickVendor" ? (
          <PickVendor onPick={pickVendor} />
        ) : flow.step === "pickModel" && vendor !== null ? (
          <PickModel
            scenario={flow.scenario}
            vendor={vendor}
            keyText={keyText}
            onKeyText={setKeyText}
            showKey={showKey}
            onShowKey={setShowKey}
            fetching={fetching}
            fetchedCount={fetchedCount}
            onFetch={() => void fetchModels(vendor.id)}
            picked={picked}
            onPick={(id) => {
              setPicked(id);
              setPickedByUser(true);
            }}
            pickedByUser={pickedByUser}
            onAutoPick={setPicked}
            onBack={() => setFlow({ ...flow, step: "pickVendor" })}
            onTest={() => void runTest()}
          />
        ) : flow.step === "test" && vendor !== null ? (
          <TestStep
            scenario={flow.scenario}
            vendor={vendor}
            modelId={picked ?? ""}
            testing={testing}
            outcome={outcome}
            notKept={notKept}
            onOtherModel={() => setFlow({ ...flow, step: "pickModel" })}
            onRetry={() => void runTest()}
            onHome={() => setFlow(null)}
          />
        ) : null}
      </div>
    </Modal>
  );
}

// ---- hub ------------------------------------------------------------------

function Hub(props: {
  open: boolean;
  source: AiSource;
  onSource: (source: string) => void;
  onOpenScenario: (scenario: ScenarioId) => void;
  onSignedIn: (session: StoredSession) => void;
}) {
  return (
    <Tabs.Root value={props.source} onValueChange={props.onSource} className={styles.tabs}>
      <Tabs.List className={styles.tabList}>
        <Tabs.Trigger value="official" className={styles.tab} data-testid="tab-official">
          {t.tabs.official}
        </Tabs.Trigger>
        <Tabs.Trigger value="byok" className={styles.tab} data-testid="tab-byok">
          {t.tabs.byok}
        </Tabs.Trigger>
      </Tabs.List>
      {/* The panels hold focusable controls of their own, so they are no stop of the Tab key. */}
      <Tabs.Content value="official" className={styles.tabContent} tabIndex={-1}>
        <OfficialTab open={props.open} onSignedIn={props.onSignedIn} />
      </Tabs.Content>
      <Tabs.Content value="byok" className={styles.tabContent} tabIndex={-1}>
        <ScenarioCards onOpen={props.onOpenScenario} />
        {/* The limits of every chat run, reachable without running a test first. */}
        <AgentRunParametersPanel />
      </Tabs.Content>
    </Tabs.Root>
  );
}

function OfficialTab({ open, onSignedIn }: { open: boolean; onSignedIn: (session: StoredSession) => void }) {
  const [user, setUser] = useState<UserInfo | null>(getCurrentUser);
  const [balance, setBalance] = useState<number | null>(null);
  const [month, setMonth] = useState<number | null>(null);
  const [invite, setInvite] = useState<Invite | null>(null);
  const [copied, setCopied] = useState(false);

  useEffect(() => {
    if (!open) return;
    setUser(getCurrentUser());
    if (!isSignedIn()) return;
    let live = true;
    void getTokenBalance()
      .then((b) => live && setBalance(b.tokenBalance))
      .catch(() => undefined);
    void loadPlatformUsage(30).then((u) => live && setMonth(u?.monthSummary?.totalTokens ?? null));
    void getInviteCode()
      .then((i) => live && setInvite(i))
      .catch(() => undefined);
    return () => {
      live = false;
    };
  }, [open]);

  if (!isSignedIn() || user === null) {
    return (
      <div className={styles.signIn}>
        <p className={styles.pitch}>{t.official.signInPitch}</p>
        <AuthForm open embedded initialMode="register" onSuccess={onSignedIn} />
      </div>
    );
  }
  const link = inviteLinkOf(invite);
  const grouped = (n: number | null) => (n === null ? "—" : n.toLocaleString("en-US"));
  const copy = async () => {
    try {
      await navigator.clipboard.writeText(link);
      setCopied(true);
      setTimeout(() => setCopied(false), 2000);
    } catch {
      setCopied(false);
    }
  };
  return (
    <div className={styles.official} data-testid="official-tab">
      <div className={styles.userCard}>
        <span className={styles.avatar}>{userInitial(user)}</span>
        <div>
          <div className={styles.userName}>{displayName(user)}</div>
          <div className={styles.ready}>{t.official.ready}</div>
        </div>
      </div>
      <div className={styles.tiles}>
        <div className={styles.tile}>
          <span className={styles.muted}>{t.official.balance}</span>
          <strong data-testid="official-balance">{grouped(balance)}</strong>
        </div>
        <div className={styles.tile}>
          <span className={styles.muted}>{t.official.month}</span>
          <strong data-testid="official-month">{grouped(month)}</strong>
        </div>
      </div>
      {invite !== null && (
        <div className={styles.invite}>
          <div>
            <strong>{t.official.invite}</strong> <span className={styles.muted}>{t.official.inviteReward(invite.rewardInvitee)}</span>
          </div>
          <div className={styles.inviteRow}>
            <code className={styles.inviteLink}>{link}</code>
            <button type="button" className={styles.smallButton} onClick={() => void copy()}>
              {copied ? t.official.copied : t.official.copy}
            </button>
          </div>
        </div>
      )}
      <OfficialCapabilitySwitches />
    </div>
  );
}

function ScenarioCards({ onOpen }: { onOpen: (scenario: ScenarioId) => void }) {
  // A binding whose write failed is shown as configured once a retry lands.
  const [, setWrites] = useState(0);
  useEffect(() => onSettingsWrites(() => setWrites((n) => n + 1)), []);
  const vendors = listVendors();
  const bindings = getScenarioMap();
  return (
    <div className={styles.byok} data-testid="byok-tab">
      <h3 className={styles.heading}>{t.byok.heading}</h3>
      <p className={styles.muted}>{t.byok.intro}</p>
      <p className={styles.muted}>{t.byok.freeHint}</p>
      {(["recognition", "generation"] as const).map((group) => (
        <div key={group} className={styles.group}>
          <div className={styles.groupTitle}>
            {SCENARIO_GROUPS[group].title} <span className={styles.muted}>· {SCENARIO_GROUPS[group].hint}</span>
          </div>
          <div className={styles.cards}>
            {BUSINESS_SCENARIOS.filter((s) => s.group === group).map((scenario) => {
              const binding = bindings[scenario.id];
              const boundVendor = binding ? vendors.find((v) => v.id === binding.vendorId) : undefined;
              const bound = boundVendor?.models.some((m) => m.id === binding?.modelId) ? boundVendor : undefined;
              return (
                <button
                  key={scenario.id}
                  type="button"
                  className={styles.card}
                  onClick={() => onOpen(scenario.id)}
                  data-testid={`scenario-${scenario.id}`}
                >
                  <span className={styles.cardIcon}>{SCENARIO_ICON[scenario.id]}</span>
                  <span className={styles.cardBody}>
                    <span className={styles.cardTitle}>{scenario.label}</span>
                    {bound && binding && bindingKept(scenario.id, binding) ? (
                      <span className={styles.configured} title={`${bound.label} · ${binding.modelId}`}>
                        {t.byok.configured} · {bound.label} · {binding.modelId}
                      </span>
                    ) : bound && binding ? (
                      <span className={styles.notKept} title={t.byok.notKeptTitle} data-testid="scenario-not-kept">
                        {t.byok.notKept} · {bound.label} · {binding.modelId}
                      </span>
                    ) : (
                      <span className={styles.muted}>
                        {t.byok.notConfigured} · {[...scenario.description].slice(0, 60).join("")}
                      </span>
                    )}
                  </span>
                </button>
              );
            })}
          </div>
        </div>
      ))}
    </div>
  );
}

// ---- sub-flow -------------------------------------------------------------

function PickVendor({ onPick }: { onPick: (type: string) => void }) {
  const vendors = listVendors();
  return (
    <div className={styles.pickVendor}>
      <h3 className={styles.heading}>{t.pickVendor.heading}</h3>
      <p className={styles.muted}>{t.pickVendor.hint}</p>
      <div className={styles.cards}>
        {vendorChoices().map((type) => {
          const entry = findCatalogEntry(type);
          const keyed = vendors.some((v) => v.vendorType === type && v.apiKey.trim() !== "");
          const region = VENDOR_REGION[type];
          return (
            <button key={type} type="button" className={styles.card} onClick={() => onPick(type)} data-testid={`vendor-${type}`}>
              <span className={styles.cardIcon}>{vendorIcon(type)}</span>
              <span className={styles.cardBody}>
                <span className={styles.cardTitle}>
                  {entry?.label}
                  {keyed ? (
                    <span className={styles.badgeGood}>{t.pickVendor.keyed}</span>
                  ) : region === "国内" ? (
                    <span className={styles.badge}>{t.pickVendor.domestic}</span>
                  ) : type === "ollama" ? (
                    <span className={styles.badge}>{t.pickVendor.local}</span>
                  ) : null}
                </span>
                <span className={styles.subtitle}>{entry?.subtitle}</span>
              </span>
            </button>
          );
        })}
      </div>
    </div>
  );
}

function PickModel(props: {
  scenario: ScenarioId;
  vendor: AiVendorConfig;
  keyText: string;
  onKeyText: (text: string) => void;
  showKey: boolean;
  onShowKey: (show: boolean) => void;
  fetching: boolean;
  fetchedCount: number | null;
  onFetch: () => void;
  picked: string | null;
  onPick: (id: string) => void;
  pickedByUser: boolean;
  onAutoPick: (id: string) => void;
  onBack: () => void;
  onTest: () => void;
}) {
  const { vendor, scenario } = props;
  const label = scenarioOf(scenario).label;
  const candidates = candidateModels(vendor, scenario);
  const recommended = recommendedModel(candidates);
  const keyPage = keyPageOf(vendor.vendorType);
  const requiresKey = needsKey(vendor);
  const { picked, onPick, pickedByUser, onAutoPick } = props;
  const recommendedId = recommended?.id;
  useEffect(() => {
    if (!pickedByUser && recommendedId !== undefined && picked !== recommendedId) onAutoPick(recommendedId);
  }, [pickedByUser, picked, recommendedId, onAutoPick]);
  const pickedRow = useRef<HTMLButtonElement | null>(null);
  // A block body: newer engines answer scrollIntoView with a promise, which
  // React would take for the effect's clean-up.
  useEffect(() => {
    pickedRow.current?.scrollIntoView?.({ block: "nearest" });
  }, [picked]);
  const canTest = picked !== null && (!requiresKey || props.keyText.trim() !== "" || vendor.apiKey.trim() !== "");
  return (
    <div className={styles.pickModel}>
      <div className={styles.rowBetween}>
        <h3 className={styles.heading}>{t.pickModel.heading(label)}</h3>
        <button type="button" className={styles.smallButton} onClick={props.onFetch} disabled={props.fetching} data-testid="fetch-models">
          {props.fetching ? t.pickModel.refreshing : t.pickModel.refresh}
        </button>
      </div>
      <p className={styles.muted}>{t.pickModel.hint}</p>
      {requiresKey && (
        <div className={styles.keyBox}>
          <div className={styles.rowBetween}>
            <span className={styles.keyLabel}>
              {t.pickModel.keyLabel(vendor.label)}
              {vendor.apiKey.trim() !== "" && <span className={styles.muted}> {t.pickModel.keyStored}</span>}
            </span>
            {keyPage !== "" && (
              <button type="button" className={styles.linkButton} onClick={() => void openExternal(keyPage)}>
                {t.pickModel.getKey} <ExternalLink size={12} />
              </button>
            )}
          </div>
          <div className={styles.keyRow}>
            <input
              className={styles.keyInput}
              type={props.showKey ? "text" : "password"}
              value={props.keyText}
              placeholder={t.pickModel.keyPlaceholder(vendor.label)}
              onChange={(e) => props.onKeyText(e.target.value)}
              autoComplete="off"
              spellCheck={false}
              data-testid="vendor-key"
            />
            <button type="button" className={styles.smallButton} onClick={() => props.onShowKey(!props.showKey)}>
              {props.showKey ? <EyeOff size={12} /> : <Eye size={12} />} {props.showKey ? t.pickModel.hide : t.pickModel.show}
            </button>
          </div>
        </div>
      )}
      {props.fetchedCount !== null && <p className={styles.fetched}>{t.pickModel.fetched(vendor.label, props.fetchedCount)}</p>}
      {candidates.length === 0 ? (
        <div className={styles.empty}>
          <strong>{t.pickModel.noneTitle(label)}</strong>
          <span>
            {t.pickModel.needs}
            {requirementText(scenario)}
          </span>
          <span className={styles.muted}>{t.pickModel.noneHint}</span>
        </div>
      ) : (
        <div className={styles.modelList} role="radiogroup" aria-label={t.pickModel.heading(label)}>
          {candidates.map((model) => (
            <button
              key={`${model.category}:${model.id}`}
              type="button"
              role="radio"
              aria-checked={picked === model.id}
              className={picked === model.id ? `${styles.model} ${styles.modelPicked}` : styles.model}
              onClick={() => onPick(model.id)}
              ref={picked === model.id ? pickedRow : undefined}
              data-testid={`model-${model.id}`}
            >
              <span className={styles.modelId}>{model.label ?? model.id}</span>
              {recommended?.id === model.id && <span className={styles.badgeGood}>{t.pickModel.recommended}</span>}
              <span className={styles.capabilities}>{model.capabilities.map(catalogueCapabilityLabel).join(" · ")}</span>
            </button>
          ))}
        </div>
      )}
      <div className={styles.actions}>
        <Button onClick={props.onBack}>{t.pickModel.previous}</Button>
        <Button variant="primary" disabled={!canTest} onClick={props.onTest} data-testid="run-test">
          {t.pickModel.test}
        </Button>
      </div>
    </div>
  );
}

function TestStep(props: {
  scenario: ScenarioId;
  vendor: AiVendorConfig;
  modelId: string;
  testing: boolean;
  outcome: ScenarioTestOutcome | null;
  notKept: string | null;
  onOtherModel: () => void;
  onRetry: () => void;
  onHome: () => void;
}) {
  const { outcome, scenario, vendor } = props;
  const label = scenarioOf(scenario).label;
  const model = vendor.models.find((m) => m.id === props.modelId);
  const keyPage = keyPageOf(vendor.vendorType);
  return (
    <div className={styles.test} data-testid="wizard-test">
      <h3 className={styles.heading}>{t.test.heading(label)}</h3>
      <p className={styles.muted}>{t.test.using(model?.label ?? model?.displayName ?? props.modelId)}</p>
      {props.testing || outcome === null ? (
        <div className={styles.running}>
          <Spinner size={16} /> {t.test.running[scenario] ?? t.test.runningOther}
        </div>
      ) : (
        <>
          <div className={outcome.ok && props.notKept === null ? styles.pass : styles.fail} data-testid="test-outcome" data-ok={outcome.ok}>
            <strong>{outcome.ok ? (props.notKept === null ? passTitle(outcome, label) : t.test.notKept) : t.test.failed}</strong>
            <p className={styles.summary}>{props.notKept ?? outcome.summary}</p>
          </div>
          {!outcome.ok && rechargeHint(outcome) && keyPage !== "" && (
            <Button onClick={() => void openExternal(keyPage)}>{t.test.recharge(vendor.label)}</Button>
          )}
          {outcome.details.length > 0 && (
            <ul className={styles.details}>
              {outcome.details.map((d) => (
                <li key={d.capability} className={styles.detail} data-status={d.status}>
                  <span className={styles.detailLabel}>{capabilityLabel(d.capability)}</span>
                  <span className={styles.detailMessage}>{d.message}</span>
                  {d.durationMs !== undefined && <span className={styles.muted}>{`${d.durationMs}ms`}</span>}
                </li>
              ))}
            </ul>
          )}
          {outcome.ok ? (
            <>
              {scenario === "chat" && <AgentRunParametersPanel />}
              <div className={styles.actions}>
                <Button variant="primary" onClick={props.onHome}>
                  {t.test.home}
                </Button>
              </div>
            </>
          ) : (
            <>
              <p className={styles.muted}>
                {t.test.advice}
                {t.test.adviceByScenario[scenario] ?? ""}
              </p>
              <div className={styles.actions}>
                <Button onClick={props.onOtherModel}>{t.test.otherModel}</Button>
                <Button variant="primary" onClick={props.onRetry}>
                  {t.test.retry}
                </Button>
              </div>
            </>
          )}
        </>
      )}
    </div>
  );
}
