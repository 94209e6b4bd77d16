// Exercises the shell from one of our own pages and reports each outcome on the console, which
// the test program reads from the desktop program's standard output.
const say = (what, value) => console.log(`PROBE ${what} ${typeof value === "string" ? value : JSON.stringify(value)}`);
const shell = window.__VELMORA__;

async function attempt(what, action) {
  try {
    say(`${what}-ok`, await action());
  } catch (err) {
    say(`${what}-refused`, String(err));
  }
}

async function main() {
  say("api", typeof shell);
  const engine = await shell.invoke("engine").catch((err) => ({ error: String(err) }));
  say("engine", engine);
  if (engine.url) {
    const answer = await fetch(`${engine.url}/accounts`, { headers: { Authorization: `Bearer ${engine.token}` } });
    say("accounts-status", String(answer.status));
  }

  // A script added without a listed hash must not run; the policy reports it.
  document.addEventListener("securitypolicyviolation", (e) => say("policy-violation", e.effectiveDirective));
  const script = document.createElement("script");
  script.textContent = 'console.log("PROBE unlisted-inline-ran yes")';
  document.head.appendChild(script);

  await attempt("wrong-case", () => shell.invoke("Engine"));
  await attempt("notch-only", () => shell.invoke("notch_snapshot"));
  await attempt("bad-args", () => shell.invoke("notch_open", { itemId: 7 }));
  await attempt("theme", () => shell.invoke("shell:set_window_theme", { theme: "dark" }));
  await attempt("mailto", () => shell.invoke("shell:open_url", { url: "mailto:someone@example.com" }));
  await attempt("badge", () => shell.invoke("shell:set_badge_count", { count: 3 }));
  await attempt("quiet-notice", () => shell.invoke("shell:notify", { title: "Probe", body: "quiet" }));
  try {
    localStorage.setItem("velmora.probe", "kept");
    say("storage", localStorage.getItem("velmora.probe"));
  } catch (err) {
    say("storage", String(err));
  }
  await attempt("spawn", () => shell.invoke("shell:spawn", { program: "/bin/sh" }));

  say("menu-asked", "");
  await attempt("menu", () =>
    shell.invoke("shell:popup_menu", {
      items: [
        { id: "archive", text: "Archive" },
        { text: "" },
        { id: "delete", text: "Delete", enabled: true },
      ],
    }),
  );

  say("menu2-asked", "");
  await attempt("menu2", () => shell.invoke("shell:popup_menu", { items: [{ id: "only", text: "Only" }] }));

  let heard;
  const received = new Promise((resolve) => (heard = resolve));
  const unlisten = await shell.listen("probe-event", (e) => heard(e));
  await shell.emit("probe-event", { n: 1 });
  say("event", await Promise.race([received, new Promise((r) => setTimeout(() => r("none"), 5000))]));
  unlisten();

  document.getElementById("out").textContent = "done";
  say("done", "");
}

if (shell) main();
else say("done", "no api");
