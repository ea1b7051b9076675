import { describe, expect, it } from "vitest";
import { checkAccountStep, checkPhoneStep, checkSendSms, checkSignIn, maskPhone } from "./rules";

describe("sign-in checks", () => {
  it.each([
    { case: "short name", name: "a", password: "secret", error: "请输入登录名（2-20 字符）或 11 位手机号" },
    { case: "blank-padded short name", name: "  a  ", password: "secret", error: "请输入登录名（2-20 字符）或 11 位手机号" },
    { case: "long name", name: "a".repeat(21), password: "secret", error: "登录名过长" },
    { case: "mobile number as name", name: "13812345678", password: "secret", error: null },
    { case: "short password", name: "alice", password: "1234", error: "密码长度需在 5-50 个字符之间" },
    { case: "password counted untrimmed", name: "alice", password: " 123 ", error: null },
    { case: "long password", name: "alice", password: "x".repeat(51), error: "密码长度需在 5-50 个字符之间" },
    { case: "CJK name", name: "张三", password: "secret", error: null },
  ])("$case", ({ name, password, error }) => {
    expect(checkSignIn(name, password)).toBe(error);
  });
});

describe("registration checks", () => {
  it.each([
    { case: "bad phone", run: () => checkPhoneStep("12345678901", "123456"), error: "请填写正确的 11 位手机号" },
    { case: "short sms code", run: () => checkPhoneStep("13812345678", "12345"), error: "请填写 6 位短信验证码" },
    { case: "phone step ok", run: () => checkPhoneStep(" 13812345678 ", " 123456 "), error: null },
    { case: "send without phone", run: () => checkSendSms("138", "abcd"), error: "请先填写正确的手机号" },
    { case: "send without image code", run: () => checkSendSms("13812345678", "  "), error: "请先输入图形验证码" },
    { case: "name too short", run: () => checkAccountStep("a", "secret", "secret", ""), error: "登录名长度需在 2-20 个字符之间" },
    { case: "name too long", run: () => checkAccountStep("a".repeat(21), "secret", "secret", ""), error: "登录名长度需在 2-20 个字符之间" },
    { case: "short password", run: () => checkAccountStep("alice", "1234", "1234", ""), error: "密码长度需在 5-50 个字符之间" },
    { case: "mismatch", run: () => checkAccountStep("alice", "secret", "secreT", ""), error: "两次输入的密码不一致" },
    { case: "bad email", run: () => checkAccountStep("alice", "secret", "secret", "a b@c.d"), error: "邮箱格式不正确" },
    { case: "email without dot", run: () => checkAccountStep("alice", "secret", "secret", "a@b"), error: "邮箱格式不正确" },
    { case: "all fine", run: () => checkAccountStep("alice", "secret", "secret", "a@b.cn"), error: null },
  ])("$case", ({ run, error }) => {
    expect(run()).toBe(error);
  });

  it.each([
    ["13812345678", "138****5678"],
    ["1381234", "1381234"],
  ])("masks %s as %s", (phone, masked) => {
    expect(maskPhone(phone)).toBe(masked);
  });
});
