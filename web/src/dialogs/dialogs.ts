/**
 * The shared yes/no question and message of the whole UI. Callers never hold
 * a reference to the hosts: requests travel on the bus, so any module can
 * ask, and the root mounts the hosts once.
 */
import { BUS, dispatchBus } from "../lib/bus";
import type { AlertKind, ConfirmKind } from "./texts";

export interface DialogOptions<K> {
  title?: string;
  kind?: K;
}

export interface CheckboxOptions extends DialogOptions<ConfirmKind> {
  checkbox: { label: string; defaultChecked?: boolean };
}

export interface CheckboxAnswer {
  confirmed: boolean;
  checkboxChecked: boolean;
}

export interface ConfirmRequest extends DialogOptions<ConfirmKind> {
  message: string;
  resolve: (answer: boolean) => void;
}

export interface CheckboxRequest extends CheckboxOptions {
  message: string;
  resolve: (answer: CheckboxAnswer) => void;
}

export interface AlertRequest extends DialogOptions<AlertKind> {
  message: string;
}

export function confirmDialog(message: string, options: DialogOptions<ConfirmKind> = {}): Promise<boolean> {
  return new Promise((resolve) => {
    dispatchBus(BUS.confirm, { ...options, message, resolve } satisfies ConfirmRequest);
  });
}

export function confirmWithCheckbox(message: string, options: CheckboxOptions): Promise<CheckboxAnswer> {
  return new Promise((resolve) => {
    dispatchBus(BUS.confirmWithCheckbox, { ...options, message, resolve } satisfies CheckboxRequest);
  });
}

export function alertDialog(message: string, options: DialogOptions<AlertKind> = {}): void {
  dispatchBus(BUS.alert, { ...options, message } satisfies AlertRequest);
}
