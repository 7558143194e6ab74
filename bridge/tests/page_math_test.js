// The page's math and its POST transport, without a browser: node --test bridge/tests/page_math_test.js
'use strict';

const test = require('node:test');
const assert = require('node:assert');
const path = require('node:path');
const web = (name) => require(path.join(__dirname, '..', 'web', name));
const M = Object.assign({}, web('math.js'), web('protocol.js'));

function near(actual, expected, tol, what) {
  assert.strictEqual(actual.length, expected.length, what);
  actual.forEach((v, i) => {
    assert.ok(Math.abs(v - expected[i]) <= tol, `${what}: got [${actual.map((x) => x.toFixed(4))}], want [${expected}]`);
  });
}

const yawAt = (a, b, g) => M.yawOf(M.remap(M.quatFromEuler(a, b, g)));

test('orientation table after Recenter at alpha 0', () => {
  const yaw0 = yawAt(0, 0, 0);
  const table = [
    [[90, 0, 0], [0, 0.7071, 0, 0.7071]], // turned left
    [[0, 45, 0], [0.3827, 0, 0, 0.9239]], // pointing up
    [[0, 0, 30], [0, 0, -0.2588, 0.9659]], // rolled right
    [[0, 0, 0], [0, 0, 0, 1]],
  ];
  for (const [[a, b, g], want] of table) near(M.controllerQuat(a, b, g, yaw0), want, 0.01, `(${a}, ${b}, ${g})`);
});

test('Recenter makes the current heading straight ahead, whatever the pitch and roll', () => {
  // Each pose, recentered on itself, keeps its pitch and roll but loses its heading.
  const cases = [[0, 0, 0], [137, 0, 0], [-60, 20, 0], [250, -30, 15], [45, 10, -70]];
  for (const [a, b, g] of cases) {
    const q = M.controllerQuat(a, b, g, yawAt(a, b, g));
    const f = M.rotate(q, [0, 0, -1]);
    assert.ok(Math.abs(f[0]) < 1e-9 && f[2] < 0, `(${a}, ${b}, ${g}) forward ${f}`);
    // Then turning the phone by 90 degrees turns the controller left by 90.
    const turned = M.controllerQuat(a + 90, b, g, yawAt(a, b, g));
    const ft = M.rotate(turned, [0, 0, -1]);
    const heading = Math.atan2(-ft[0], -ft[2]) * 180 / Math.PI;
    if (Math.hypot(ft[0], ft[2]) > 0.2) assert.ok(Math.abs(heading - 90) < 1e-6, `(${a}, ${b}, ${g}) heading ${heading}`);
  }
});

test('arm model: each hand rests on its side, pointing up lifts it within the driver frame', () => {
  const rest = [0, 0, 0, 1];
  near(M.armModel(rest, false), [0.2, -0.2, -0.4], 0.02, 'right at rest');
  near(M.armModel(rest, true), [-0.2, -0.2, -0.4], 0.02, 'left at rest');
  const up = M.controllerQuat(0, 90, 0, 0);
  const p = M.armModel(up, false);
  assert.ok(p[1] > 0 && p[1] <= 0.45, `pointing up: y ${p[1]}`);
  // Rolling the phone does not move the hand.
  near(M.armModel(M.controllerQuat(0, 0, 60, 0), false), [0.2, -0.2, -0.4], 1e-9, 'rolled');
  // Turning right moves the right hand out to the right; every pose stays in range.
  assert.ok(M.armModel(M.controllerQuat(-90, 0, 0, 0), false)[0] > 0.4);
  for (let b = -180; b <= 180; b += 15) {
    for (let a = 0; a < 360; a += 45) {
      const q = M.controllerQuat(a, b, 0, 0);
      for (const left of [false, true]) {
        const [x, y, z] = M.armModel(q, left);
        assert.ok(Math.abs(x) <= 2 && Math.abs(z) <= 2 && y >= -1 && y <= 0.45, `(${a}, ${b}) ${x} ${y} ${z}`);
      }
    }
  }
});

// The bridge's grammar, as the page must meet it.
const NUM = '-?[0-9]{1,3}(\\.[0-9]{1,6})?';
const SEQ = '[0-9]{1,15}';
const MESSAGE = new RegExp(`^z1 [LR] ${NUM} [01] ${NUM} [01] [01] ${NUM} ${NUM} [01]( ${NUM}){7} ${SEQ}$`);
const IDLE = new RegExp(`^z1 [LR] idle ${SEQ}$`);

test('messages: the fixed form, clamped into range, no negative zero, the counter last', () => {
  const cases = [
    [{}, 1, 'z1 R 0.0000 0 0.0000 0 0 0.0000 0.0000 0 0.0000 0.0000 0.0000 1.0000 0.0000 0.0000 -0.4000 1'],
    [{ left: true, trigger: 1, triggerClick: true, grip: 1, menu: true, system: true, stickX: -1, stickY: 0.5,
      stickClick: true, quat: [0, 0.70710678, 0, 0.70710678], pos: [-0.2, -0.2, -0.4] }, 42,
    'z1 L 1.0000 1 1.0000 1 1 -1.0000 0.5000 1 0.0000 0.7071 0.0000 0.7071 -0.2000 -0.2000 -0.4000 42'],
    // Out of range and not-a-number values become the nearest allowed ones.
    [{ trigger: 1.7, grip: -0.2, stickX: NaN, stickY: -3, quat: [-0.00001, 0, 0, -1], pos: [5, 0.9, -1e-7] },
      999999999999999,
      'z1 R 1.0000 0 0.0000 0 0 0.0000 -1.0000 0 0.0000 0.0000 0.0000 1.0000 2.0000 0.4500 0.0000 999999999999999'],
  ];
  for (const [s, seq, want] of cases) {
    const got = M.formatMessage(s, seq);
    assert.strictEqual(got, want);
    assert.match(got, MESSAGE);
    assert.ok(got.length <= 200);
  }
  assert.strictEqual(M.formatIdle(false, 7), 'z1 R idle 7');
  assert.strictEqual(M.formatIdle(true, 1), 'z1 L idle 1');
  assert.match(M.formatIdle(true, 123456789012345), IDLE);
});

test('the page\'s report of itself is in the form the bridge reads', () => {
  const PAGE = /^z1 page (open|started) (wait|ok|refused|none) (shown|hidden|closed) (ws|ws-refused) [0-9]{1,15}$/;
  const got = M.formatPage({ stage: 'started', motion: 'refused', view: 'hidden', link: 'ws-refused' }, 999999999999999);
  assert.strictEqual(got, 'z1 page started refused hidden ws-refused 999999999999999');
  assert.match(got, PAGE);
  assert.ok(got.length <= 64); // the bridge's limit
});

test('every orientation gives a message the bridge accepts', () => {
  for (let a = 0; a < 360; a += 30) {
    for (let b = -180; b < 180; b += 30) {
      for (let g = -90; g < 90; g += 30) {
        const q = M.controllerQuat(a, b, g, 0.3);
        const msg = M.formatMessage({ quat: q, pos: M.armModel(q, a % 60 === 0) }, a + 1);
        assert.match(msg, MESSAGE);
        const n = msg.split(' ').slice(10, 14).map(Number).reduce((s, v) => s + v * v, 0);
        assert.ok(n >= 0.81 && n <= 1.21, `${msg}: norm ${n}`);
      }
    }
  }
});

test('trigger and stick from finger movement', () => {
  assert.strictEqual(M.triggerValue(0, 100), 1);
  assert.strictEqual(M.triggerValue(-30, 100), 1);
  assert.strictEqual(M.triggerValue(25, 100), 0.75);
  assert.strictEqual(M.triggerValue(400, 100), 0);
  near(M.stickValue(0, -50, 100), [0, 0.5], 1e-12, 'up is +y');
  near(M.stickValue(300, 400, 100), [0.6, -0.8], 1e-12, 'kept in the circle');
});

test('replies', () => {
  assert.deepStrictEqual(M.parseReply('ok 60 1 1'), { rate: 60, udp: true, driver: true });
  assert.deepStrictEqual(M.parseReply('ok 0 0 1'), { rate: 0, udp: false, driver: true });
  assert.deepStrictEqual(M.parseReply('ok 12 1 0'), { rate: 12, udp: true, driver: false });
  assert.deepStrictEqual(M.parseReply('ok 60 1'), { rate: 60, udp: true, driver: null }); // says nothing of it
  for (const bad of ['', 'ok', 'ok 60', 'ok -1 1 1', 'ok 60 2 1', 'ok 60 1 2', 'ok 60 1 1 1', 'no 60 1 1']) {
    assert.strictEqual(M.parseReply(bad), null, bad);
  }
});

test('settings: stored text read value by value, defaults for the rest', () => {
  const defaults = { forearmCm: 35, elbowFollowPct: 30, shoulderCm: 0, mirror: false, tick: true, predictMs: 35 };
  const cases = [
    [null, defaults],
    ['', defaults],
    ['not json', defaults],
    ['[1, 2]', defaults],
    ['{"forearmCm": 42, "mirror": true}', { ...defaults, forearmCm: 42, mirror: true }],
    // Out of range: the nearest allowed value; wrong kinds: the default.
    ['{"forearmCm": 500, "elbowFollowPct": -3, "shoulderCm": 12.4, "tick": "no"}',
      { ...defaults, forearmCm: 50, elbowFollowPct: 0, shoulderCm: 12 }],
    ['{"forearmCm": "40", "shoulderCm": null, "mirror": 1}', defaults],
    ['{"predictMs": 90}', { ...defaults, predictMs: 60 }],
    ['{"predictMs": 0}', { ...defaults, predictMs: 0 }],
  ];
  for (const [text, want] of cases) assert.deepStrictEqual(M.readSettings(text), want, String(text));
  // The defaults are today's arm.
  const arm = M.armFor(defaults);
  for (const k of ['forearm', 'elbowFollow', 'shoulderY']) assert.ok(Math.abs(arm[k] - M.ARM[k]) < 1e-12, k);
});

test('arm settings move the hand as the arm model says', () => {
  // At rest the hand is the shoulder plus the elbow offset plus the forearm straight ahead;
  // turned 90 degrees left, the elbow swings by the share it follows.
  const s = (o) => M.armFor({ ...M.readSettings(null), ...o });
  const left90 = M.controllerQuat(90, 0, 0, 0);
  const cases = [
    [[0, 0, 0, 1], {}, [0.2, -0.2, -0.4]],
    [[0, 0, 0, 1], { forearmCm: 50 }, [0.2, -0.2, -0.55]],
    [[0, 0, 0, 1], { shoulderCm: 10 }, [0.2, -0.1, -0.4]],
    [left90, { elbowFollowPct: 0 }, [0.2 - 0.35, -0.2, -0.05]],
    [left90, { elbowFollowPct: 100, forearmCm: 20 }, [0.18 - 0.05 - 0.2, -0.2, -0.02]],
  ];
  for (const [q, o, want] of cases) near(M.armModel(q, false, s(o)), want, 1e-9, JSON.stringify(o));
});

test('POST: each state a PUT, up to three on their way, a newer state replacing the one waiting', async () => {
  const T = web('transports.js');
  const calls = [];
  const ok = { status: 200, text: () => Promise.resolve('ok 1 1 1') };
  const realFetch = global.fetch;
  global.fetch = (url, opts) => new Promise((resolve) => calls.push({ url, opts, resolve }));
  try {
    const replies = [];
    const post = T.openPost({ url: () => '/u?k=K&s=S', count: T.counter(), onReply: (t) => replies.push(t),
      onAnswer() {}, onStatus() {}, onFailed() {} });
    for (let i = 1; i <= 5; i++) post.send((n) => `state${i} ${n}`);
    const sent = () => calls.map((c) => `${c.opts.method} ${c.url} ${c.opts.body}`);
    assert.deepStrictEqual(sent(), ['PUT /u?k=K&s=S state1 1', 'PUT /u?k=K&s=S state2 2', 'PUT /u?k=K&s=S state3 3']);
    calls[1].resolve(ok); // any of them may end first
    await new Promise((r) => setTimeout(r, 0));
    // The newest state goes next, numbered after the others; the one it replaced never had a number.
    assert.deepStrictEqual(sent().slice(3), ['PUT /u?k=K&s=S state5 4']);
    assert.deepStrictEqual(replies, ['ok 1 1 1']);
    post.close();
    for (const c of calls) c.resolve(ok);
    await new Promise((r) => setTimeout(r, 0));
    assert.strictEqual(calls.length, 4);
  } finally {
    global.fetch = realFetch;
  }
});

// Channel tries one after another, each ending as its kind says, from the
// moment a try starts: 'quiet' opens after 0.1 s and goes quiet (a bridge
// holding its answers back), given up 1 s later; 'cut' never opens and is
// given up at 3 s; 'refused' is refused after 50 ms; 'sustained' carries the
// page for a minute. Each try's wait before the next, and the time at the end.
function channelTries(kinds) {
  const T = web('transports.js');
  const how = { quiet: [100, 1100], cut: [null, 3000], refused: [null, 50], sustained: [100, 60000] };
  let schedule = T.channelSchedule(), now = 0;
  const delays = [];
  for (const kind of kinds) {
    const started = now, [opensAfter, lasts] = how[kind];
    now += lasts;
    const opened = opensAfter === null ? null : started + opensAfter;
    schedule = T.channelEnded(schedule, { started, opened, ended: now });
    const next = T.nextChannelTry(schedule);
    schedule = next.schedule;
    delays.push(next.delay);
    now += next.delay;
  }
  return { delays, now };
}

test('channel tries: quick after a channel worked, brief opens give none back, refusals back off', () => {
  const n = (count, x) => Array(count).fill(x);
  const table = [
    ['never opened (a firewall)', n(5, 'cut'), [5000, 15000, 30000, 30000, 30000]],
    ['cut after it carried the page', ['sustained', ...n(21, 'cut')], [...n(20, 250), 5000, 15000]],
    ['brief opens, then slower', n(24, 'quiet'), [...n(20, 250), 5000, 15000, 30000, 30000]],
    ['a sustained open gives the quick tries back', [...n(22, 'quiet'), 'sustained', 'cut', 'cut'],
      [...n(20, 250), 5000, 15000, 250, 250, 250]],
    ['refused at once', ['sustained', ...n(6, 'refused')], [250, 500, 1000, 2000, 4000, 5000, 5000]],
    ['back after refusals', ['sustained', 'refused', 'refused', 'quiet', 'cut'], [250, 500, 1000, 250, 250]],
  ];
  for (const [name, kinds, want] of table) assert.deepStrictEqual(channelTries(kinds).delays, want, name);

  // Ten minutes of a channel that opens and goes quiet: at the quick pace for
  // ever, that was a handshake every 1.35 s (444).
  let quiet = 0;
  while (channelTries(n(quiet + 1, 'quiet')).now < 600000) quiet++;
  assert.ok(quiet <= 45, `${quiet} tries in ten minutes`);
  let refused = 0;
  while (channelTries(n(refused + 1, 'refused')).now < 10000) refused++;
  assert.ok(refused <= 6, `${refused} refusals in ten seconds`);
});

// ---- prediction ----

// Readings of the angles f(t) (degrees, t in ms) every `every` ms from 0 to
// `until`, with a reading's noise of up to `noise` degrees on each angle;
// then the rotation predicted `horizon` ms ahead, and the angle (degrees)
// from it to where the phone is then, to the newest reading, and along
// `axis` (a device axis, [x, y, z] in the earth frame at the pose) past it.
function predictAlong(f, { until = 300, every = 16.7, noise = 0, horizon = 35, seed = 1 } = {}) {
  let s = seed;
  const random = () => (s = (s * 16807) % 2147483647) / 2147483647 - 0.5;
  let readings = null;
  let t = 0;
  for (; t <= until; t += every) {
    const [a, b, g] = f(t).map((v) => v + 2 * noise * random());
    readings = M.predictorAdd(readings, M.quatFromEuler(a, b, g), t);
  }
  const last = readings[readings.length - 1];
  const p = M.predictRotation(readings, horizon);
  const deg = (q) => Math.hypot(...M.logVec(q)) * 180 / Math.PI;
  const from = (q, r) => M.mul(q, [-r[0], -r[1], -r[2], r[3]]);
  const truth = M.quatFromEuler(...f(last.t + horizon));
  return { p, t: last.t, ahead: deg(from(p, last.q)), error: deg(from(p, truth)), turn: M.logVec(from(p, last.q)) };
}

test('prediction: ahead by the rate where the phone turns, not where it is still or stops', () => {
  const DEG = Math.PI / 180;
  // [what, angles at t ms, options, most error (degrees), least and most ahead of the newest reading]
  const table = [
    ['still, with 0.1 degree of noise', () => [30, 10, 5], { noise: 0.1 }, 0.2, 0, 0.05],
    ['a steady turn of 200 degrees/s', (t) => [t * 0.2, 0, 0], {}, 0.05, 6.9, 7.1],
    ['a slow drift of 10 degrees/s is left alone', (t) => [t * 0.01, 0, 0], {}, 0.4, 0, 0.03],
    // Sped up from rest at 4000 degrees/s² for 100 ms, then slowed as fast to a stop at 40 degrees.
    ['a turn that stops: no farther than its end', (t) => {
      const u = Math.min(t, 200) / 1000;
      return [u < 0.1 ? 2000 * u * u : 40 - 2000 * (0.2 - u) * (0.2 - u), 0, 0];
    }, { until: 160 }, 1.5, 1, 5.9], // the newest reading 4.9 degrees before the end
    ['the same turn stopped: nothing ahead', (t) => {
      const u = Math.min(t, 200) / 1000;
      return [u < 0.1 ? 2000 * u * u : 40 - 2000 * (0.2 - u) * (0.2 - u), 0, 0];
    }, { until: 300 }, 0.01, 0, 0.01],
    ['horizon 0: the reading itself', (t) => [t * 0.2, 0, 0], { horizon: 0 }, 7.1, 0, 0],
  ];
  for (const [what, f, o, most, lo, hi] of table) {
    const r = predictAlong(f, o);
    assert.ok(r.error <= most, `${what}: ${r.error.toFixed(3)} degrees from the phone`);
    assert.ok(r.ahead >= lo - 1e-9 && r.ahead <= hi, `${what}: ${r.ahead.toFixed(3)} degrees ahead`);
  }
  // The axis: a turn about each of the device's axes is predicted about that axis (the rate comes from
  // the readings themselves, whatever order an engine gives rotationRate's axes in).
  const axes = [
    ['alpha (about z, earth up)', (t) => [10 + t * 0.2, 0, 0], [0, 0, 1]],
    ['beta (about x)', (t) => [10, t * 0.2 - 30, 0], [1, 0, 0]],
    ['gamma (about y)', (t) => [10, 0, t * 0.2 - 30], [0, 1, 0]],
  ];
  for (const [what, f, axis] of axes) {
    const r = predictAlong(f);
    // The device axis in the earth frame at the newest pose.
    const q = M.quatFromEuler(...f(r.t));
    const world = M.rotate(q, axis);
    const along = r.turn[0] * world[0] + r.turn[1] * world[1] + r.turn[2] * world[2];
    assert.ok(Math.abs(along / DEG - 7) < 0.2 && r.error < 0.1, `${what}: ${along / DEG} degrees about it, error ${r.error}`);
  }
});

test('prediction: a jump, a gap or readings held up start afresh', () => {
  const q = (a) => M.quatFromEuler(a, 0, 0);
  const ahead = (readings) => Math.hypot(...M.logVec(M.mul(M.predictRotation(readings, 35),
    M.normalize([-readings[readings.length - 1].q[0], -readings[readings.length - 1].q[1],
      -readings[readings.length - 1].q[2], readings[readings.length - 1].q[3]])))) * 180 / Math.PI;
  const feed = (list) => list.reduce((r, [a, t, still]) => M.predictorAdd(r, q(a), t, still), null);
  const table = [
    // [what, readings [alpha, ms, still?], least and most ahead (degrees)]
    ['a steady turn', [[0, 0], [2, 10], [4, 20], [6, 30]], 6.9, 7.1],
    ['a jump faster than a hand', [[0, 0], [2, 10], [4, 20], [40, 30]], 0, 0],
    ['and the reading after it', [[0, 0], [2, 10], [4, 20], [40, 30], [42, 40]], 0, 0],
    ['then the rate again', [[0, 0], [2, 10], [4, 20], [40, 30], [42, 40], [44, 50]], 6.9, 7.1],
    ['a gap', [[0, 0], [2, 10], [4, 20], [14, 90]], 0, 0],
    ['two readings at once: the newer at the older\'s time', [[0, 0], [2, 10], [4, 20], [5, 30], [6, 31]], 6.9, 7.1],
    ['still: the last reading again, settling', [[0, 0], [2, 10], [4, 20], [6, 30], [0, 70, true], [0, 87, true],
      [0, 104, true], [0, 121, true], [0, 138, true]], 0, 0.01],
    ['moving after all, where it was taken to be still', [[0, 0], [2, 10], [4, 20], [4, 60, true], [5, 70]], 0, 0],
  ];
  for (const [what, list, lo, hi] of table) {
    const a = ahead(feed(list));
    assert.ok(a >= lo - 1e-9 && a <= hi, `${what}: ${a.toFixed(3)} degrees ahead`);
  }
  // What the page sends settles on a still phone's reading, its lead too.
  let st = null;
  let settled = feed([[0, 0], [2, 10], [4, 20], [6, 30]]);
  st = M.predictStep(st, settled, 35);
  for (let t = 70; t < 400; t += 17) {
    settled = M.predictorAdd(settled, null, t, true);
    st = M.predictStep(st, settled, 35);
  }
  assert.deepStrictEqual(st.q, settled[settled.length - 1].q, 'settled on the reading');
  // The horizon in use moves to a new setting over 300 ms, not at once.
  assert.strictEqual(M.easeHorizon(0, 35, 100), 20);
  assert.strictEqual(M.easeHorizon(35, 0, 1000), 0);
  assert.strictEqual(M.easeHorizon(20, 35, 50), 30);
});

test('prediction: readings handed over on the browser\'s beat make no spikes', () => {
  // A steady turn of 300 degrees/s, its readings taken at an uneven pace (in beats of 1/60 s) and each
  // handed over on the next beat, the newest only: a beat may carry none, or skip one. 35 ms ahead is
  // 10.5 degrees; the rate from the arrival times alone is off by up to half, and once swung the
  // prediction 2 to 20 degrees ahead.
  const beat = 1000 / 60;
  const table = [
    ['an uneven pace', [1.25, 0.75, 1.25, 0.8, 1.2, 0.75, 1.25, 1, 0.9, 1.2, 0.8, 1.25, 0.75]],
    ['one reading late, the next on time: a beat without one, then one skipped', [1, 1, 1, 1, 1.2, 0.85, 1, 1, 1, 1, 1]],
    ['two late, then one early', [1, 1, 1, 1, 1.1, 1.1, 0.8, 1, 1, 1, 1]],
  ];
  for (const [what, intervals] of table) {
    const taken = [0];
    for (const k of intervals) taken.push(taken[taken.length - 1] + k * beat);
    let readings = null, st = null, j = 0;
    const leads = [], times = [];
    for (let b = 1; b * beat <= taken[taken.length - 1] + beat; b++) {
      const at = b * beat + 1;
      let k = -1;
      while (j < taken.length && taken[j] <= at - 1) k = j++;
      if (k < 0) continue;
      readings = M.predictorAdd(readings, M.quatFromEuler(taken[k] * 0.3, 0, 0), at);
      st = M.predictStep(st, readings, 35);
      const q = readings[readings.length - 1].q;
      times.push(at);
      leads.push(Math.hypot(...M.logVec(M.mul(st.q, [-q[0], -q[1], -q[2], q[3]]))) * 180 / Math.PI);
    }
    const shown = leads.map((x) => x.toFixed(1)).join(' ');
    // Rising to it as the turn starts (at most 4.5 degrees a beat), then near it, never by a jump.
    assert.ok(leads.slice(4).every((x) => x >= 5.5 && x <= 14.5), `${what}: ${shown} degrees ahead`);
    assert.ok(leads.every((x, i) => !i || Math.abs(x - leads[i - 1]) <= 4.5 * (times[i] - times[i - 1]) / beat),
      `${what}: ${shown} degrees ahead`);
  }
});
