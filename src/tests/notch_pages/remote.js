// Lets the panel's test drive a window's page: the page reaches the test's loopback control server,
// takes commands from it one at a time and answers each; what the page hears goes to the console,
// which the test program reads on standard output.
const shell = window.__VELMORA__;
const role = location.pathname.startsWith("/notch") ? "notch" : "main";
const say = (what, value) => console.log(`PROBE ${role} ${what} ${JSON.stringify(value ?? null)}`);
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// The test names its control server in a script this page runs first.
async function findServer() {
  const base = window.__notchControl;
  for (;;) {
    try {
      const answer = await fetch(`${base}/hello`);
      if ((await answer.text()) === "velmora-notch-test") return base;
    } catch {}
    await sleep(300);
  }
}

async function serve() {
  const base = await findServer();
  say("connected", base);
  for (;;) {
    let job;
    try {
      job = await (await fetch(`${base}/next?role=${role}`)).json();
    } catch {
      await sleep(200);
      continue;
    }
    if (!job || !job.command) continue;
    let result;
    try {
      result = { ok: true, value: await shell.invoke(job.command, job.args ?? {}) };
    } catch (err) {
      result = { ok: false, error: String(err) };
    }
    await fetch(`${base}/done?role=${role}&id=${job.id}`, { method: "POST", body: JSON.stringify(result) }).catch(() => {});
  }
}

for (const event of ["notch-hover", "notch-geometry", "notch-state", "notch-open", "notch-assistant"])
  shell.listen(event, (e) => say(event, e.payload));
const field = document.getElementById("field");
if (field) {
  field.addEventListener("input", () => say("input", field.value));
  field.addEventListener("focus", () => say("field-focus", true));
}
say("ready", location.pathname);
serve();
