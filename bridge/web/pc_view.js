// The PC page's 3D view: both controllers where the driver puts them, over a
// floor grid with the head marked, drawn at the browser's frame rate.
// Positions are the datagram's, raised as the driver raises them.
'use strict';

const ZolvikView = ((M) => {
  const RAISE_BELOW = 0.5, RAISE_BY = 1.15; // the driver's: a height under 0.5 m is taken as from the shoulders
  const COLORS = { right: 0x4ea3ff, left: 0xff9d4d };

  function driverPosition(p) {
    return [p[0], p[1] < RAISE_BELOW ? p[1] + RAISE_BY : p[1], p[2]];
  }

  function controller(THREE, color) {
    const group = new THREE.Group();
    const body = new THREE.Mesh(new THREE.BoxGeometry(0.045, 0.03, 0.16),
      new THREE.MeshLambertMaterial({ color }));
    group.add(body);
    // The pointing end, so a turn reads at a glance.
    const tip = new THREE.Mesh(new THREE.ConeGeometry(0.025, 0.06, 16),
      new THREE.MeshLambertMaterial({ color: 0xffffff }));
    tip.rotation.x = -Math.PI / 2;
    tip.position.z = -0.11;
    group.add(tip);
    const trigger = new THREE.Mesh(new THREE.BoxGeometry(0.02, 0.03, 0.03),
      new THREE.MeshLambertMaterial({ color: 0x333333 }));
    trigger.position.set(0, -0.03, -0.04);
    group.add(trigger);
    group.userData.trigger = trigger;
    group.scale.setScalar(1.6); // larger than life, to be seen from across the room
    group.visible = false;
    return group;
  }

  // container: the element to draw in. Without WebGL the scene still follows
  // the poses (and says so), it is only not drawn.
  function create(container, THREE) {
    const scene = new THREE.Scene();
    scene.background = new THREE.Color(0x0b0e11);
    scene.add(new THREE.HemisphereLight(0xffffff, 0x333333, 1.0));
    const sun = new THREE.DirectionalLight(0xffffff, 0.6);
    sun.position.set(1, 3, 2);
    scene.add(sun);
    scene.add(new THREE.GridHelper(4, 16, 0x44505c, 0x252d35));
    const head = new THREE.Mesh(new THREE.SphereGeometry(0.09, 24, 16),
      new THREE.MeshLambertMaterial({ color: 0x9aa7b4, transparent: true, opacity: 0.6 }));
    head.position.set(0, RAISE_BY + 0.25, 0);
    scene.add(head);
    const hands = { right: controller(THREE, COLORS.right), left: controller(THREE, COLORS.left) };
    scene.add(hands.right, hands.left);

    const camera = new THREE.PerspectiveCamera(50, 4 / 3, 0.05, 50);
    camera.position.set(0.5, 1.75, 0.9);
    camera.lookAt(0, 1.05, -0.35);

    let renderer = null;
    try {
      renderer = new THREE.WebGLRenderer({ antialias: true });
      container.appendChild(renderer.domElement);
    } catch (e) {
      renderer = null;
    }

    const latest = { right: null, left: null };
    function set(hands_) {
      for (const side of ['right', 'left']) latest[side] = hands_ ? hands_[side] || null : null;
    }
    function apply() {
      for (const side of ['right', 'left']) {
        const h = latest[side], obj = hands[side];
        obj.visible = !!h;
        if (!h) continue;
        const q = M.canonical(h.q);
        obj.quaternion.set(q[0], q[1], q[2], q[3]);
        const p = driverPosition(h.p);
        obj.position.set(p[0], p[1], p[2]);
        obj.userData.trigger.material.color.setHex(h.triggerClick ? 0xffffff : 0x333333);
      }
    }
    function frame() {
      apply();
      if (renderer) {
        const w = container.clientWidth, h = container.clientHeight;
        if (w && h && (renderer.domElement.width !== w || renderer.domElement.height !== h)) {
          renderer.setSize(w, h, false);
          camera.aspect = w / h;
          camera.updateProjectionMatrix();
        }
        renderer.render(scene, camera);
      }
      requestAnimationFrame(frame);
    }
    requestAnimationFrame(frame);
    return {
      drawn: !!renderer,
      set,
      // For tests and the curious: what the scene shows now.
      pose(side) {
        apply();
        const o = hands[side];
        return o.visible ? { q: o.quaternion.toArray(), p: o.position.toArray() } : null;
      },
    };
  }

  return { create, driverPosition };
})(typeof ZolvikMath !== 'undefined' ? ZolvikMath : require('./math.js'));

if (typeof module !== 'undefined' && module.exports) module.exports = ZolvikView;
