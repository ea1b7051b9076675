import * as Slider from "@radix-ui/react-slider";
import { useState } from "react";
import { DEFAULT_AGENT_LOOP_CONFIG, getAgentLoopConfig, setAgentLoopConfig, type AgentLoopConfig } from "../agentLoopConfig";
import { wizardTexts } from "./texts";
import styles from "./Wizard.module.css";

const t = wizardTexts.agent;

function ParameterSlider(props: {
  label: string;
  hint: string;
  min: number;
  max: number;
  value: number;
  marks: readonly string[];
  onChange: (value: number) => void;
  testId: string;
}) {
  return (
    <div className={styles.sliderRow}>
      <div className={styles.sliderHead}>
        <span className={styles.sliderLabel}>{props.label}</span>
        <span className={styles.sliderValue} data-testid={`${props.testId}-value`}>
          {props.value}
        </span>
      </div>
      <div className={styles.muted}>{props.hint}</div>
      <Slider.Root
        className={styles.slider}
        min={props.min}
        max={props.max}
        step={1}
        value={[props.value]}
        onValueChange={([v]) => v !== undefined && props.onChange(v)}
        aria-label={props.label}
        data-testid={props.testId}
      >
        <Slider.Track className={styles.sliderTrack}>
          <Slider.Range className={styles.sliderRange} />
        </Slider.Track>
        <Slider.Thumb className={styles.sliderThumb} aria-label={props.label} />
      </Slider.Root>
      <div className={styles.sliderMarks}>
        {props.marks.map((mark) => (
          <span key={mark}>{mark}</span>
        ))}
      </div>
    </div>
  );
}

/** The agent's round and concurrency limits; every move is stored at once. */
export function AgentRunParametersPanel() {
  const [config, setConfig] = useState<AgentLoopConfig>(getAgentLoopConfig);
  const store = (patch: Partial<AgentLoopConfig>) => setConfig(setAgentLoopConfig(patch));
  return (
    <section className={styles.panel} data-testid="agent-run-parameters">
      <div className={styles.panelHead}>
        <span className={styles.panelTitle}>{t.title}</span>
        <button type="button" className={styles.linkButton} title={t.resetTitle} onClick={() => store(DEFAULT_AGENT_LOOP_CONFIG)}>
          {t.reset}
        </button>
      </div>
      <ParameterSlider
        label={t.iterations}
        hint={t.iterationsHint}
        min={1}
        max={100}
        value={config.maxIterations}
        marks={t.iterationMarks}
        onChange={(maxIterations) => store({ maxIterations })}
        testId="max-iterations"
      />
      <ParameterSlider
        label={t.concurrency}
        hint={t.concurrencyHint}
        min={1}
        max={10}
        value={config.maxConcurrency}
        marks={t.concurrencyMarks}
        onChange={(maxConcurrency) => store({ maxConcurrency })}
        testId="max-concurrency"
      />
      <p className={styles.note}>{t.note}</p>
    </section>
  );
}
