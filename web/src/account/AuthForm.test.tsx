import { act, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { FakeBridge, removeBridges } from "../test/fakeBridge";
import { stubPlatform } from "../test/platformFetch";
import { ServeTokenRefused } from "../native/serveBridge";
import { loadNativePlatformBase, resetPlatformBaseForTests } from "../platform/base";
import { AuthForm } from "./AuthForm";
import { REMEMBERED_KEY } from "./remembered";
import { SESSION_KEYS } from "./session";

afterEach(() => {
  localStorage.clear();
  removeBridges();
  vi.useRealTimers();
});

const sessionData = { accessToken: "acc", refreshToken: "ref", accessTokenExpiresIn: 7200, userId: "9", loginName: "alice", userName: "Alice" };
const captcha = { body: { code: 0, msg: "", data: { captchaId: "c1", image: "data:image/svg+xml,x" } } };

function form(props: Partial<Parameters<typeof AuthForm>[0]> = {}) {
  const onSuccess = vi.fn();
  const onNewUser = vi.fn();
  render(<AuthForm open initialMode="login" embedded onSuccess={onSuccess} onNewUser={onNewUser} {...props} />);
  return { onSuccess, onNewUser };
}

const type = (testId: string, value: string) => fireEvent.change(screen.getByTestId(testId), { target: { value } });

describe("without the program's platform base", () => {
  // A page without a valid token reaches no program; a program may have
  // started no platform server. Either way a password has nowhere to go.
  const noProgram = "本页面没有连接到本程序，无法登录：请打开 kestrelwin 打印的完整地址。";
  it.each([
    { case: "no program behind the page", refusal: null, text: noProgram },
    { case: "a token the program refuses", refusal: new ServeTokenRefused(), text: noProgram },
    {
      case: "no platform server started",
      refusal: new Error("本地平台服务 kestrelwin-platform 未能启动"),
      text: "无法登录：本地平台服务 kestrelwin-platform 未能启动",
    },
  ])("shows what to do and no form, embedded or as the dialog: $case", async ({ refusal, text }) => {
    resetPlatformBaseForTests();
    if (refusal !== null) new FakeBridge({ get_platform_base: () => Promise.reject(refusal) }).install();
    await loadNativePlatformBase();
    removeBridges();
    for (const embedded of [true, false]) {
      const view = render(<AuthForm open initialMode="login" embedded={embedded} onSuccess={vi.fn()} />);
      expect(screen.getByTestId("auth-unavailable").textContent).toBe(text);
      expect(screen.queryByTestId("auth-form")).toBeNull();
      expect(screen.queryByRole("textbox")).toBeNull();
      view.unmount();
    }
  });
});

describe("sign-in form", () => {
  it("shows the first failing check and sends nothing", async () => {
    const { requests } = stubPlatform({});
    form();
    type("login-name", "a");
    type("login-password", "123");
    fireEvent.click(screen.getByTestId("login-submit"));
    expect((await screen.findByTestId("auth-error")).textContent).toBe("请输入登录名（2-20 字符）或 11 位手机号");
    expect(requests).toHaveLength(0);
  });

  it("signs in, stores the session and remembers the password only in protected storage", async () => {
    const secrets = new Map<string, string>();
    new FakeBridge({
      secret_set: (args) => {
        secrets.set(String(args?.key), String(args?.value));
        return Promise.resolve(null);
      },
      secret_get: (args) => Promise.resolve(secrets.get(String(args?.key)) ?? null),
      secret_delete: () => Promise.resolve(null),
      get_platform_id: () => Promise.resolve("desktop-linux-x64"),
    }).install();
    const { requests } = stubPlatform({
      "/api/v1/auth/login": { body: { code: 0, msg: "", data: sessionData } },
      "/api/v1/ai/device/register": { body: { code: 0, msg: "", data: { accessToken: "d", refreshToken: "dr", expiresIn: 60 } } },
    });
    const { onSuccess } = form();
    type("login-name", "  alice ");
    type("login-password", "secret1");
    fireEvent.click(screen.getByLabelText("记住密码"));
    await act(async () => fireEvent.click(screen.getByTestId("login-submit")));
    expect(onSuccess).toHaveBeenCalledTimes(1);
    expect(requests[0]?.body).toMatchObject({ loginName: "alice", password: "secret1" });
    expect(localStorage.getItem(SESSION_KEYS.accessToken)).toBe("acc");
    expect(localStorage.getItem(REMEMBERED_KEY)).toBe('{"loginName":"alice"}');
    expect(JSON.stringify({ ...localStorage })).not.toContain("secret1");
    expect([...secrets.values()]).toEqual(["secret1"]);
  });

  it("keeps the typed fields and shows the server's text on failure", async () => {
    stubPlatform({ "/api/v1/auth/login": { body: { code: 1, msg: "密码错误" } } });
    form();
    type("login-name", "alice");
    type("login-password", "secret1");
    await act(async () => fireEvent.click(screen.getByTestId("login-submit")));
    expect(screen.getByTestId("auth-error").textContent).toBe("密码错误");
    expect((screen.getByTestId("login-name") as HTMLInputElement).value).toBe("alice");
  });
});

describe("registration", () => {
  it("counts 60 seconds after a sent code and renews the captcha after every send", async () => {
    vi.useFakeTimers();
    const { requests } = stubPlatform({
      "/api/v1/auth/captcha": captcha,
      "/api/v1/auth/sms/send": { body: { code: 0, msg: "" } },
    });
    form({ initialMode: "register" });
    await act(async () => vi.advanceTimersByTimeAsync(0));
    type("register-phone", "13812345678");
    type("register-image-code", "ab12");
    await act(async () => fireEvent.click(screen.getByTestId("send-sms")));
    await act(async () => vi.advanceTimersByTimeAsync(0));
    const button = screen.getByTestId("send-sms") as HTMLButtonElement;
    expect(button.textContent).toBe("60s");
    expect(button.disabled).toBe(true);
    expect(requests.filter((r) => r.url.endsWith("/captcha"))).toHaveLength(2);
    expect(requests.find((r) => r.url.endsWith("/sms/send"))?.body).toEqual({ phone: "13812345678", captchaId: "c1", captchaCode: "ab12" });
    await act(async () => vi.advanceTimersByTimeAsync(59_000));
    expect(button.textContent).toBe("1s");
    await act(async () => vi.advanceTimersByTimeAsync(1000));
    expect(button.textContent).toBe("获取验证码");
  });

  it("drops everything but digits from the SMS code and masks the phone in step 2", async () => {
    stubPlatform({ "/api/v1/auth/captcha": captcha, "/api/v1/auth/sms/verify": { body: { code: 0, msg: "" } } });
    form({ initialMode: "register" });
    type("register-phone", "13812345678");
    type("register-sms-code", "12a34b56");
    expect((screen.getByTestId("register-sms-code") as HTMLInputElement).value).toBe("123456");
    await act(async () => fireEvent.click(screen.getByTestId("register-next")));
    expect(screen.getByTestId("masked-phone").textContent).toBe("138****5678");
  });
});
