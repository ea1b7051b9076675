/** The conversation's model: the button under the title and its searchable list. */
import * as Popover from "@radix-ui/react-popover";
import { Check, ChevronDown, RotateCcw, Search } from "lucide-react";
import { useMemo, useRef, useState } from "react";
import type { ModelOverride } from "../store/types";
import {
  filterCandidates,
  isDefaultModel,
  keyMissing,
  modelName,
  pickerCandidates,
  supportsTools,
  vendorLabel,
  type ChosenModel,
} from "./modelChoice";
import { texts } from "./texts";
import controls from "./controls.module.css";
import styles from "./ModelPicker.module.css";

export function ModelPicker({
  chosen,
  hasOverride,
  disabled,
  configTick,
  onChoose,
}: {
  chosen: ChosenModel | null;
  hasOverride: boolean;
  disabled: boolean;
  /** Changes whenever the AI configuration may have changed. */
  configTick: number;
  onChoose: (override: ModelOverride | null) => void;
}) {
  const [open, setOpen] = useState(false);
  const [search, setSearch] = useState("");
  const input = useRef<HTMLInputElement>(null);
  const groups = useMemo(() => (open ? pickerCandidates() : []), [open, configTick]); // eslint-disable-line react-hooks/exhaustive-deps
  const shown = filterCandidates(groups, search);

  if (chosen === null) {
    return (
      <div className={styles.pickerEmpty} data-testid="model-picker">
        {texts.pickerNoModel}
      </div>
    );
  }
  const name = modelName(chosen.model);
  const tools = supportsTools(chosen.model);
  const title = !tools ? texts.noToolsButtonTitle(name) : chosen.isOverride ? texts.overrideButtonTitle : texts.pickerButtonTitle;
  const choose = (override: ModelOverride | null) => {
    onChoose(override);
    setOpen(false);
    setSearch("");
  };

  return (
    <Popover.Root
      open={open}
      onOpenChange={(next) => {
        setOpen(next);
        if (!next) setSearch("");
      }}
    >
      <Popover.Trigger asChild>
        <button
          type="button"
          className={`${styles.pickerButton} ${tools ? "" : styles.pickerNoTools}`}
          title={title}
          disabled={disabled}
          data-testid="model-picker"
        >
          <span className={styles.pickerVendor}>{vendorLabel(chosen.vendor)}</span>
          <span className={styles.pickerSlash}>/</span>
          <span className={styles.pickerModel}>{name}</span>
          {!tools && (
            <span className={controls.badgeBad} title={texts.noToolsBadgeTitle}>
              {texts.noToolsBadge}
            </span>
          )}
          {keyMissing(chosen.vendor) && (
            <span className={controls.badgeBad} title={texts.keyMissingBadgeTitle} data-testid="key-missing">
              {texts.keyMissingBadge}
            </span>
          )}
          {tools && chosen.isOverride && (
            <span className={controls.badgeAccent} title={texts.overrideBadgeTitle}>
              {texts.overrideBadge}
            </span>
          )}
          <ChevronDown size={13} aria-hidden className={styles.pickerCaret} />
        </button>
      </Popover.Trigger>
      <Popover.Portal>
        <Popover.Content
          className={styles.pickerPanel}
          align="start"
          sideOffset={4}
          collisionPadding={8}
          onOpenAutoFocus={(event) => {
            event.preventDefault();
            input.current?.focus();
          }}
          onEscapeKeyDown={(event) => {
            if (search !== "") {
              event.preventDefault();
              setSearch("");
            }
          }}
          data-testid="model-picker-panel"
        >
          <div className={styles.pickerSearch}>
            <Search size={13} aria-hidden />
            <input ref={input} value={search} placeholder={texts.pickerSearch} onChange={(e) => setSearch(e.target.value)} />
          </div>
          <div className={styles.pickerList} role="listbox">
            {hasOverride && (
              <button type="button" className={styles.pickerClear} title={texts.pickerClearTitle} onClick={() => choose(null)}>
                <RotateCcw size={12} aria-hidden />
                {texts.pickerClear}
              </button>
            )}
            {groups.length === 0 && <div className={styles.pickerNote}>{texts.pickerEmpty}</div>}
            {groups.length > 0 && shown.length === 0 && <div className={styles.pickerNote}>{texts.pickerNoMatch(search)}</div>}
            {shown.map((group) => (
              <div key={group.vendor.id} className={styles.pickerGroup}>
                <div className={styles.pickerGroupTitle}>{vendorLabel(group.vendor)}</div>
                {group.models.map((model) => {
                  const current = chosen.vendor.id === group.vendor.id && chosen.model.id === model.id;
                  return (
                    <button
                      key={`${model.category}:${model.id}`}
                      type="button"
                      role="option"
                      aria-selected={current}
                      className={`${styles.pickerRow} ${current ? styles.pickerRowCurrent : ""}`}
                      onClick={() => choose({ vendorId: group.vendor.id, modelId: model.id })}
                    >
                      <span className={styles.pickerRowName}>{modelName(model)}</span>
                      {isDefaultModel(group.vendor.id, model.id) && (
                        <span className={controls.badge} title={texts.defaultBadgeTitle}>
                          {texts.defaultBadge}
                        </span>
                      )}
                      {current && <Check size={13} className={styles.pickerCheck} aria-hidden />}
                    </button>
                  );
                })}
              </div>
            ))}
          </div>
        </Popover.Content>
      </Popover.Portal>
    </Popover.Root>
  );
}
