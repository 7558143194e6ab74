// The page's pure math: rotations, the arm model, the user's settings and
// the controls' values. The pages and node's test runner load it.
'use strict';

const ZolvikMath = (() => {
  const DEG = Math.PI / 180;

  // Quaternions are [x, y, z, w].
  function mul(a, b) {
    return [
      a[3] * b[0] + a[0] * b[3] + a[1] * b[2] - a[2] * b[1],
      a[3] * b[1] - a[0] * b[2] + a[1] * b[3] + a[2] * b[0],
      a[3] * b[2] + a[0] * b[1] - a[1] * b[0] + a[2] * b[3],
      a[3] * b[3] - a[0] * b[0] - a[1] * b[1] - a[2] * b[2],
    ];
  }

  function axisAngle(axis, radians) {
    const s = Math.sin(radians / 2);
    return [axis[0] * s, axis[1] * s, axis[2] * s, Math.cos(radians / 2)];
  }

  function normalize(q) {
    const n = Math.hypot(q[0], q[1], q[2], q[3]);
    if (!(n > 0)) return [0, 0, 0, 1];
    return [q[0] / n, q[1] / n, q[2] / n, q[3] / n];
  }

  function rotate(q, v) {
    // v + 2w(u x v) + 2u x (u x v), u the vector part.
    const [x, y, z, w] = q;
    const tx = 2 * (y * v[2] - z * v[1]);
    const ty = 2 * (z * v[0] - x * v[2]);
    const tz = 2 * (x * v[1] - y * v[0]);
    return [
      v[0] + w * tx + (y * tz - z * ty),
      v[1] + w * ty + (z * tx - x * tz),
      v[2] + w * tz + (x * ty - y * tx),
    ];
  }

  // W3C deviceorientation (degrees, intrinsic Z-X'-Y'') to the device's
  // rotation in the earth frame (X east, Y north, Z up). A missing angle
  // (no sensor) counts as 0.
  function quatFromEuler(alpha, beta, gamma) {
    const qz = axisAngle([0, 0, 1], (alpha || 0) * DEG);
    const qx = axisAngle([1, 0, 0], (beta || 0) * DEG);
    const qy = axisAngle([0, 1, 0], (gamma || 0) * DEG);
    return mul(mul(qz, qx), qy);
  }

  // Held like a remote (screen up, top edge forward): earth and device
  // (x, y, z) become the runtime's (x, z, -y), forward being -z.
  function remap(q) {
    return [q[0], q[2], -q[1], q[3]];
  }

  // Heading of the controller's forward direction: the turn about +y that
  // brings -z to it. Pointing straight up or down the forward has no
  // heading, so the turn about y of the whole rotation stands in.
  function yawOf(q) {
    const f = rotate(q, [0, 0, -1]);
    if (Math.hypot(f[0], f[2]) > 1e-6) return Math.atan2(-f[0], -f[2]);
    return 2 * Math.atan2(q[1], q[3]);
  }

  function recenter(q, yaw0) {
    return mul(axisAngle([0, 1, 0], -yaw0), q);
  }

  // One hemisphere, so the same pose always reads the same.
  function canonical(q) {
    const n = normalize(q);
    return n[3] < 0 ? n.map((c) => -c) : n;
  }

  // The device's rotation (earth frame) to the controller's in the runtime's space.
  function controllerFromDevice(q, yaw0) {
    return canonical(recenter(remap(q), yaw0 || 0));
  }

  // Device angles to the controller's rotation in the runtime's space.
  function controllerQuat(alpha, beta, gamma, yaw0) {
    return controllerFromDevice(quatFromEuler(alpha, beta, gamma), yaw0);
  }

  // The shortest turn taking unit vector a to unit vector b.
  function fromTo(a, b) {
    const d = a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
    if (d < -0.999999) return [0, 1, 0, 0]; // opposite: half a turn about y
    const c = [a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]];
    return normalize([c[0], c[1], c[2], 1 + d]);
  }

  // A part of a rotation, from identity (t = 0) to q (t = 1).
  function partial(q, t) {
    const c = canonical(q);
    const angle = 2 * Math.acos(Math.min(1, c[3]));
    const s = Math.hypot(c[0], c[1], c[2]);
    if (s < 1e-9) return [0, 0, 0, 1];
    return axisAngle([c[0] / s, c[1] / s, c[2] / s], angle * t);
  }

  const ARM = {
    shoulderX: 0.18,
    shoulderY: 0, // the user's offset from the usual shoulder height
    // Elbow below and slightly ahead of the shoulder, so the resting hand
    // sits near (±0.2, -0.2, -0.4).
    elbow: [0.02, -0.2, -0.05],
    elbowFollow: 0.3, // share of the pointing the upper arm takes
    forearm: 0.35,
    yMin: -1,
    yMax: 0.45,
  };

  const clamp = (v, lo, hi) => Math.min(hi, Math.max(lo, v));

  // Hand position (metres, runtime space, driver's raw frame) for a controller
  // rotation: the forearm points where the controller points; the elbow
  // swings with the pointing direction only, so rolling the phone leaves the
  // hand in place.
  function armModel(q, left, arm) {
    const a = arm || ARM;
    const side = left ? -1 : 1;
    const f = rotate(q, [0, 0, -1]);
    const swing = partial(fromTo([0, 0, -1], f), a.elbowFollow);
    const e = rotate(swing, [side * a.elbow[0], a.elbow[1], a.elbow[2]]);
    return [
      clamp(side * a.shoulderX + e[0] + a.forearm * f[0], -2, 2),
      clamp(a.shoulderY + e[1] + a.forearm * f[1], a.yMin, a.yMax),
      clamp(e[2] + a.forearm * f[2], -2, 2),
    ];
  }

  // The user's settings as the sheet shows them (centimetres, percent), with
  // their allowed ranges. Stored text is read value by value: what is missing
  // or of the wrong kind takes the default, a number out of range the nearest
  // allowed one.
  const SETTINGS = {
    forearmCm: { def: 35, min: 20, max: 50 },
    elbowFollowPct: { def: 30, min: 0, max: 100 },
    shoulderCm: { def: 0, min: -30, max: 30 },
    mirror: { def: false },
    tick: { def: true },
    predictMs: { def: 35, min: 0, max: 60 },
  };

  function readSettings(text) {
    let o = null;
    try { o = JSON.parse(text); } catch (e) { /* not ours */ }
    const out = {};
    for (const [k, d] of Object.entries(SETTINGS)) {
      const v = o && typeof o === 'object' ? o[k] : undefined;
      if (typeof d.def === 'boolean') out[k] = typeof v === 'boolean' ? v : d.def;
      else out[k] = typeof v === 'number' && Number.isFinite(v) ? clamp(Math.round(v), d.min, d.max) : d.def;
    }
    return out;
  }

  function armFor(settings) {
    return Object.assign({}, ARM, {
      forearm: settings.forearmCm / 100,
      elbowFollow: settings.elbowFollowPct / 100,
      shoulderY: settings.shoulderCm / 100,
    });
  }

  // ---- prediction: the rotation a moment ahead, from the last readings ----
  // The page sees a reading some milliseconds after the phone turned, and the
  // runtime shows it a frame or two later, with no velocity to extrapolate
  // it by; so the page sends where the phone will be. Pure: the page keeps
  // the state and passes it back in.
  const PREDICT = {
    windowMs: 100, // readings fitted for the rate (about six at 60 Hz: fewer let one late reading swing it)
    slowMs: 70, // and for the slowing down too (a longer fit sees a turn's end late)
    beatSlack: 1.3, // a gap longer than this times the window's median came from a skipped beat
    gapMs: 60, // a reading this long after the last starts afresh (60 Hz: 17 ms)
    togetherMs: 6, // readings closer than this came together
    stillMs: 40, // no reading for this long: the phone stands still (an engine fires only on change)
    softDegS: 30, // rates well below this (tremor, sensor noise) are not extrapolated
    maxDegS: 900, // no hand turns faster: more is a jump
    maxAccelDegS2: 20000, // nor slows down faster
    leadAccelDegS2: 6000, // the lead changes no faster than this times the horizon (a hand's turn changes slower)
    rampMs: 300, // a change of the horizon takes this long, so nothing jumps
  };

  const conj = (q) => [-q[0], -q[1], -q[2], q[3]];

  // Rotation vector (axis times angle, radians) of the shortest turn q.
  function logVec(q) {
    const c = canonical(q);
    const s = Math.hypot(c[0], c[1], c[2]);
    if (s < 1e-12) return [0, 0, 0];
    const k = 2 * Math.atan2(s, c[3]) / s;
    return [c[0] * k, c[1] * k, c[2] * k];
  }

  function expVec(v) {
    const a = Math.hypot(v[0], v[1], v[2]);
    if (a < 1e-12) return [0, 0, 0, 1];
    return axisAngle([v[0] / a, v[1] / a, v[2] / a], a);
  }

  // A new reading q (device rotation, earth frame) at t ms, or `still`: no
  // reading for a while, the last one again (q unused): the readings
  // kept, newest last. A reading after a gap, out of order, or further from
  // the last than a hand turns starts afresh; so does the one after it,
  // since a browser that held its readings up hands over a stale one first.
  function predictorAdd(readings, q, t, still) {
    const last = readings && readings.length ? readings[readings.length - 1] : null;
    if (still) return last ? readings.filter((r) => t - r.t <= PREDICT.windowMs).concat([{ q: last.q, t, still }]) : [];
    if (!last || !(t > last.t) || t - last.t > PREDICT.gapMs) return [{ q, t, first: true }];
    // Readings that come together were held up: the newer stands for them,
    // at the older's time.
    if (t - last.t < PREDICT.togetherMs && !last.still) return readings.slice(0, -1).concat([{ q, t: last.t, first: last.first }]);
    const turned = Math.hypot(...logVec(mul(q, conj(last.q))));
    if (turned > PREDICT.maxDegS * DEG * (t - last.t) / 1000) return [{ q, t, first: true }];
    // Moving after all, where it was taken to be still.
    if (last.still && turned > 1e-9) return [{ q, t, first: true }];
    // The first reading after a gap may be one the browser held up: no rate from it.
    if (readings.length === 1 && last.first) return [{ q, t }];
    const kept = readings.filter((r) => t - r.t <= PREDICT.windowMs);
    kept.push({ q, t });
    return kept;
  }

  // Rate (rad/s) and angular acceleration (rad/s^2) at the newest reading,
  // in the earth frame: a least-squares fit of r(τ) = v τ + a τ²/2 to the
  // turns from the newest reading to each older one, τ the (negative) time
  // back to it. Two readings give the rate alone. A browser hands readings
  // over on its own beat: one that came a beat late (after a beat without
  // one) was taken about a beat after the one before, so a gap is counted
  // as at most beatSlack times the window's usual (median) one.
  function predictorRate(readings) {
    const n = readings ? readings.length : 0;
    if (n < 2) return { v: [0, 0, 0], a: [0, 0, 0] };
    const last = readings[n - 1];
    const inv = conj(last.q);
    const gaps = readings.slice(1).map((r, i) => r.t - readings[i].t).sort((x, y) => x - y);
    const beat = gaps[gaps.length >> 1];
    const back = [0];
    for (let i = n - 1; i > 0; i--) back.unshift(back[0] - Math.min(readings[i].t - readings[i - 1].t, PREDICT.beatSlack * beat));
    let s2 = 0, s3 = 0, s4 = 0;
    const b1 = [0, 0, 0], b2 = [0, 0, 0];
    for (let i = 0; i < n - 1; i++) {
      const tau = back[i] / 1000;
      const r = logVec(mul(readings[i].q, inv));
      s2 += tau * tau; s3 += tau * tau * tau; s4 += tau * tau * tau * tau;
      for (let k = 0; k < 3; k++) { b1[k] += tau * r[k]; b2[k] += tau * tau * r[k]; }
    }
    const det = s2 * s4 - s3 * s3;
    let v, a;
    if (n >= 3 && det > 1e-18 * s4 * s4) {
      v = b1.map((b, k) => (s4 * b - s3 * b2[k]) / det);
      a = b1.map((b, k) => 2 * (s2 * b2[k] - s3 * b) / det);
    } else {
      v = b1.map((b) => b / s2);
      a = [0, 0, 0];
    }
    const speed = Math.hypot(v[0], v[1], v[2]);
    const max = PREDICT.maxDegS * DEG;
    if (speed > max) { v = v.map((c) => c * max / speed); a = [0, 0, 0]; }
    return { v, a };
  }

  // The angle (radians) the phone turns on by in h seconds at speed w
  // changing at `along` (rad/s^2): slowing, it stops where that takes it and
  // goes no further; speeding up, it is taken to keep its speed (the gain is
  // the fit's noisiest part, and what overshoots most when a turn ends).
  function aheadAngle(w, along, h) {
    if (along >= 0) return w * h;
    const slowing = Math.min(-along, PREDICT.maxAccelDegS2 * DEG);
    const stop = w / slowing;
    return stop >= h ? w * h - slowing * h * h / 2 : w * stop / 2;
  }

  // The newest reading turned on by `horizonMs`: a rate well below
  // softDegS counts for little (gain (w/soft)⁴ / (1 + (w/soft)⁴)), so a still
  // phone's tremor stays as it is.
  function predictRotation(readings, horizonMs) {
    const n = readings ? readings.length : 0;
    if (!n) return [0, 0, 0, 1];
    const q = readings[n - 1].q;
    if (!(horizonMs > 0)) return q;
    // The longer fit, unless the shorter one sees the turn slowing down:
    // the longer sees a turn's end late.
    let { v, a } = predictorRate(readings);
    const recent = predictorRate(readings.filter((r) => readings[n - 1].t - r.t <= PREDICT.slowMs));
    if (recent.a[0] * recent.v[0] + recent.a[1] * recent.v[1] + recent.a[2] * recent.v[2] < 0) ({ v, a } = recent);
    const w = Math.hypot(v[0], v[1], v[2]);
    if (w < 1e-9) return q;
    const axis = v.map((c) => c / w);
    const along = a[0] * axis[0] + a[1] * axis[1] + a[2] * axis[2];
    const x4 = (w / (PREDICT.softDegS * DEG)) ** 4;
    const gain = x4 / (1 + x4);
    const angle = gain * aheadAngle(w, along, horizonMs / 1000);
    return mul(expVec(axis.map((c) => c * angle)), q);
  }

  // The prediction the page sends: predictRotation's, with its lead (the
  // turn from the newest reading to it) moved from the lead at the reading
  // before by no more than a hand's turn changes it (leadAccelDegS2 times
  // the horizon and the time between), so a reading that came late or
  // after a skipped one does not throw it ahead or back. `before` is what
  // this returned last (null at first): { t, lead, base, q }, q the
  // rotation to send. Pure: asked again for the same reading, it answers
  // from the same base.
  function predictStep(before, readings, horizonMs) {
    const n = readings ? readings.length : 0;
    if (!n) return null;
    const last = readings[n - 1];
    const raw = predictRotation(readings, horizonMs);
    let lead = logVec(mul(raw, conj(last.q)));
    const base = before && before.t === last.t ? before.base : before;
    if (base && !last.first && last.t > base.t && horizonMs > 0) {
      const most = PREDICT.leadAccelDegS2 * DEG * horizonMs / 1000 * (last.t - base.t) / 1000;
      const d = lead.map((c, k) => c - base.lead[k]);
      const m = Math.hypot(d[0], d[1], d[2]);
      if (m > most) lead = base.lead.map((c, k) => c + d[k] * most / m);
    }
    return { t: last.t, lead, base: base ? { t: base.t, lead: base.lead } : null, q: mul(expVec(lead), last.q) };
  }

  // The horizon in use, moved towards the setting over rampMs.
  function easeHorizon(current, target, dtMs) {
    const step = SETTINGS.predictMs.max * Math.max(0, dtMs) / PREDICT.rampMs;
    return current < target ? Math.min(target, current + step) : Math.max(target, current - step);
  }

  // Trigger value for a finger that went down and then slid dy pixels
  // towards the bottom of the screen: down is fully pulled, sliding down
  // eases off over `travel` pixels, sliding back up pulls again.
  function triggerValue(dy, travel) {
    return clamp(1 - Math.max(0, dy) / travel, 0, 1);
  }

  // Stick from a finger's offset from where it went down; up is +y, and the
  // result stays within the unit circle.
  function stickValue(dx, dy, radius) {
    let x = dx / radius;
    let y = -dy / radius;
    const n = Math.hypot(x, y);
    if (n > 1) { x /= n; y /= n; }
    return [x, y];
  }

  return {
    mul, axisAngle, normalize, rotate, quatFromEuler, remap, yawOf, recenter, canonical,
    controllerQuat, controllerFromDevice, fromTo, partial, armModel, ARM, SETTINGS, readSettings, armFor, clamp, triggerValue, stickValue,
    PREDICT, logVec, expVec, predictorAdd, predictorRate, predictRotation, predictStep, easeHorizon,
  };
})();

if (typeof module !== 'undefined' && module.exports) module.exports = ZolvikMath;
