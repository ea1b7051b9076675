/** The checks of the sign-in and registration forms, in the order they run. */
import { texts } from "./texts";

const MOBILE = /^1[3-9]\d{9}$/;
const EMAIL = /^[^\s@]+@[^\s@]+\.[^\s@]+$/;

export function isMobileNumber(value: string): boolean {
  return MOBILE.test(value);
}

/** Characters, not UTF-16 units: a password of emoji counts each once. */
function length(value: string): number {
  return Array.from(value).length;
}

function passwordLengthError(password: string): string | null {
  const n = length(password);
  return n < 5 || n > 50 ? texts.passwordLength : null;
}

export function checkSignIn(loginName: string, password: string): string | null {
  const name = loginName.trim();
  if (!isMobileNumber(name)) {
    if (length(name) < 2) return texts.loginNameRequired;
    if (length(name) > 20) return texts.loginNameTooLong;
  }
  return passwordLengthError(password);
}

export function checkPhoneStep(phone: string, smsCode: string): string | null {
  if (!isMobileNumber(phone.trim())) return texts.phoneInvalid;
  if (length(smsCode.trim()) !== 6) return texts.smsCodeInvalid;
  return null;
}

export function checkSendSms(phone: string, imageCode: string): string | null {
  if (!isMobileNumber(phone.trim())) return texts.phoneFirst;
  if (imageCode.trim() === "") return texts.imageCodeFirst;
  return null;
}

export function checkAccountStep(loginName: string, password: string, confirm: string, email: string): string | null {
  const name = length(loginName.trim());
  if (name < 2 || name > 20) return texts.loginNameLength;
  const passwordError = passwordLengthError(password);
  if (passwordError !== null) return passwordError;
  if (confirm !== password) return texts.passwordMismatch;
  const mail = email.trim();
  if (mail !== "" && !EMAIL.test(mail)) return texts.emailInvalid;
  return null;
}

/** "138****5678"; a phone that is not 11 characters long is shown as it is. */
export function maskPhone(phone: string): string {
  return phone.length === 11 ? `${phone.slice(0, 3)}****${phone.slice(7)}` : phone;
}
