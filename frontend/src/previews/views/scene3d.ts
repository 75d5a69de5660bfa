// The interactive scene of a 3D preview: the glTF binary on a lit stage,
// turned by dragging and zoomed by the wheel.
import * as THREE from 'three';
import { GLTFLoader } from 'three/examples/jsm/loaders/GLTFLoader.js';
import type { Pausable } from './context';

const START = { yaw: -0.48, pitch: -0.08, distance: 16 };
const LOOK_AT = new THREE.Vector3(0, 2.15, 0);

export async function mountScene(box: HTMLElement, bytes: Uint8Array, signal: AbortSignal): Promise<Pausable> {
  const canvas = document.createElement('canvas');
  box.append(canvas);
  const scene = new THREE.Scene();
  scene.background = new THREE.Color('#090d0f');
  scene.fog = new THREE.FogExp2('#090d0f', 0.027);
  const camera = new THREE.PerspectiveCamera(34, 1, 0.05, 300);
  const renderer = new THREE.WebGLRenderer({ canvas, antialias: true, alpha: false, powerPreference: 'high-performance', preserveDrawingBuffer: true });
  renderer.outputColorSpace = THREE.SRGBColorSpace;
  renderer.toneMapping = THREE.ACESFilmicToneMapping;
  renderer.toneMappingExposure = 1.05;
  renderer.setPixelRatio(Math.min(window.devicePixelRatio || 1, 2));
  renderer.shadowMap.enabled = true;
  renderer.shadowMap.type = THREE.PCFSoftShadowMap;

  scene.add(new THREE.HemisphereLight('#c8e7f0', '#25211e', 1.8));
  const key = new THREE.DirectionalLight('#ffe5c0', 4.1);
  key.position.set(-8, 14, 8);
  key.castShadow = true;
  key.shadow.mapSize.set(1024, 1024);
  key.shadow.bias = -0.0005;
  key.shadow.normalBias = 0.02;
  Object.assign(key.shadow.camera, { left: -18, right: 18, top: 18, bottom: -18 });
  scene.add(key);
  const rim = new THREE.DirectionalLight('#54c9e8', 2.3);
  rim.position.set(12, 4, -10);
  scene.add(rim);
  const floor = new THREE.Mesh(new THREE.CircleGeometry(26, 96), new THREE.MeshStandardMaterial({ color: '#141719', roughness: 0.92, metalness: 0.02 }));
  floor.rotation.x = -Math.PI / 2;
  floor.position.y = -0.01;
  floor.receiveShadow = true;
  scene.add(floor);
  const grid = new THREE.GridHelper(48, 48, '#46616a', '#263239');
  (grid.material as THREE.Material).transparent = true;
  (grid.material as THREE.Material).opacity = 0.24;
  scene.add(grid);
  const ring = new THREE.Mesh(new THREE.RingGeometry(13.3, 13.36, 128), new THREE.MeshBasicMaterial({ color: '#4c6972', transparent: true, opacity: 0.28, side: THREE.DoubleSide }));
  ring.rotation.x = -Math.PI / 2;
  ring.position.y = 0.005;
  scene.add(ring);

  const dispose = () => {
    scene.traverse((o) => {
      const m = o as THREE.Mesh;
      m.geometry?.dispose();
      const mats = Array.isArray(m.material) ? m.material : m.material ? [m.material] : [];
      for (const mat of mats) {
        for (const v of Object.values(mat)) if (v instanceof THREE.Texture) v.dispose();
        mat.dispose();
      }
    });
    renderer.dispose();
    canvas.remove();
  };

  let gltf: { scene: THREE.Group };
  try {
    const buffer = bytes.slice().buffer;
    gltf = await new Promise((resolve, reject) => new GLTFLoader().parse(buffer, '', resolve as never, reject));
  } catch (e) {
    dispose();
    throw e;
  }
  if (signal.aborted) {
    dispose();
    throw new Error('Surface disposed');
  }
  const model = gltf.scene;
  model.traverse((o) => {
    const m = o as THREE.Mesh;
    if (m.isMesh) {
      m.castShadow = true;
      m.receiveShadow = true;
      const mats = Array.isArray(m.material) ? m.material : [m.material];
      for (const mat of mats) if (mat instanceof THREE.MeshStandardMaterial) mat.envMapIntensity = 0.4;
    }
  });
  const bounds = new THREE.Box3().setFromObject(model);
  const size = bounds.getSize(new THREE.Vector3());
  const largest = Math.max(size.x, size.y, size.z) || 1;
  model.scale.setScalar(9.5 / largest);
  const scaled = new THREE.Box3().setFromObject(model);
  const centre = scaled.getCenter(new THREE.Vector3());
  model.position.sub(new THREE.Vector3(centre.x, scaled.min.y, centre.z));
  const group = new THREE.Group();
  group.add(model);
  scene.add(group);

  const view = { ...START, idle: true };
  const place = () => {
    group.rotation.set(view.pitch, view.yaw, 0);
    camera.position.set(0, 0.42 * view.distance, view.distance);
    camera.lookAt(LOOK_AT);
  };
  const resize = () => {
    const w = box.clientWidth || 640;
    const h = box.clientHeight || 360;
    renderer.setSize(w, h, false);
    camera.aspect = w / h;
    camera.updateProjectionMatrix();
  };
  const draw = () => {
    place();
    renderer.render(scene, camera);
  };
  let running = true;
  let frame = 0;
  const loop = () => {
    if (!running) return;
    if (view.idle) view.yaw += 0.00045;
    draw();
    frame = requestAnimationFrame(loop);
  };
  let drag: { x: number; y: number } | undefined;
  const down = (e: PointerEvent) => {
    drag = { x: e.clientX, y: e.clientY };
    canvas.setPointerCapture?.(e.pointerId);
  };
  const move = (e: PointerEvent) => {
    if (!drag) return;
    view.idle = false;
    view.yaw += (e.clientX - drag.x) * 0.006;
    view.pitch = Math.min(0.42, Math.max(-0.48, view.pitch + (e.clientY - drag.y) * 0.004));
    drag = { x: e.clientX, y: e.clientY };
    if (!running) draw();
  };
  const up = () => (drag = undefined);
  const wheel = (e: WheelEvent) => {
    e.preventDefault();
    view.idle = false;
    view.distance = Math.min(27, Math.max(8.5, view.distance + e.deltaY * 0.012));
    if (!running) draw();
  };
  canvas.addEventListener('pointerdown', down);
  canvas.addEventListener('pointermove', move);
  canvas.addEventListener('pointerup', up);
  canvas.addEventListener('wheel', wheel, { passive: false });
  const observer = typeof ResizeObserver !== 'undefined' ? new ResizeObserver(() => (resize(), running || draw())) : undefined;
  observer?.observe(box);
  const reset = document.createElement('button');
  reset.type = 'button';
  reset.className = 'item reset';
  reset.textContent = 'Reset view';
  reset.style.width = 'auto';
  reset.addEventListener('click', () => {
    Object.assign(view, START, { idle: true });
    if (!running) draw();
  });
  const hint = document.createElement('div');
  hint.className = 'hint';
  hint.textContent = 'Drag to orbit · Scroll to zoom · x y z';
  box.append(reset, hint);
  resize();
  loop();
  return {
    pause() {
      running = false;
      cancelAnimationFrame(frame);
    },
    resume() {
      if (running) return;
      running = true;
      loop();
    },
    dispose() {
      running = false;
      cancelAnimationFrame(frame);
      observer?.disconnect();
      dispose();
    },
  };
}
