// The showcase's 3D model viewer: the glTF from the model's preview on an
// orbitable stage, its poster shown until the model is ready.
import { useEffect, useRef, useState } from 'preact/hooks';

type Rec = Record<string, unknown>;
const str = (v: unknown) => (typeof v === 'string' ? v : '');
const numbers3 = (v: unknown): [number, number, number] | undefined =>
  Array.isArray(v) && v.length === 3 && v.every((x) => typeof x === 'number' && Number.isFinite(x)) ? (v as [number, number, number]) : undefined;

export function viewerBackground(environment: Rec | undefined): string {
  const words = `${str(environment?.background)} ${str(environment?.preset)}`.toLowerCase();
  if (/dark|night/.test(words)) return '#111827';
  if (/neutral|studio/.test(words)) return '#f8fafc';
  return '#ffffff';
}

export const fieldOfView = (fov: unknown) => (typeof fov === 'number' && fov >= 15 && fov <= 100 ? fov : 45);

export function sizeText(bytes: number): string {
  const fmt = (n: number) => n.toFixed(1).replace(/\.0$/, '');
  if (bytes < 1024) return `${bytes} B`;
  if (bytes < 1024 * 1024) return `${fmt(bytes / 1024)} KB`;
  return `${fmt(bytes / 1024 / 1024)} MB`;
}

interface Props {
  model?: Rec;
  poster?: Rec;
  view: Rec;
  file?: Rec;
  onOpen?: () => void;
  onDownload?: () => void;
}

export function ModelViewer({ model, poster, view, file, onOpen, onDownload }: Props) {
  const box = useRef<HTMLDivElement>(null);
  const [phase, setPhase] = useState<{ state: 'idle' | 'loading' | 'ready' | 'error'; text: string }>({ state: 'idle', text: 'Waiting for model preview.' });
  const data = str(model?.dataUrl);
  useEffect(() => {
    if (!model) return setPhase({ state: 'idle', text: 'Waiting for model preview.' });
    if (model.error || !data) return setPhase({ state: 'error', text: str(model.error) || '3D model preview is unavailable.' });
    setPhase({ state: 'loading', text: 'Loading 3D model.' });
    let stop = () => {};
    let live = true;
    void (async () => {
      try {
        const THREE = await import('three');
        const { GLTFLoader } = await import('three/examples/jsm/loaders/GLTFLoader.js');
        const { OrbitControls } = await import('three/examples/jsm/controls/OrbitControls.js');
        const bytes = Uint8Array.from(atob(data.slice(data.indexOf(',') + 1)), (c) => c.charCodeAt(0));
        const gltf = await new Promise<{ scene: import('three').Group }>((resolve, reject) => new GLTFLoader().parse(bytes.buffer, '', resolve as never, reject));
        if (!live || !box.current) return;
        if (gltf.scene.children.length === 0) return setPhase({ state: 'error', text: '3D model loaded without visible scene content.' });
        const canvas = document.createElement('canvas');
        box.current.replaceChildren(canvas);
        const renderer = new THREE.WebGLRenderer({ canvas, antialias: true, alpha: true, preserveDrawingBuffer: true });
        renderer.outputColorSpace = THREE.SRGBColorSpace;
        renderer.setPixelRatio(Math.min(window.devicePixelRatio || 1, 2));
        const scene = new THREE.Scene();
        scene.background = new THREE.Color(viewerBackground(view.environment as Rec | undefined));
        scene.add(new THREE.HemisphereLight('#ffffff', '#6b7280', 1.35));
        const sun = new THREE.DirectionalLight('#ffffff', 2.4);
        sun.position.set(3, 5, 4);
        scene.add(sun, gltf.scene);
        const bounds = new THREE.Box3().setFromObject(gltf.scene);
        const centre = bounds.isEmpty() ? new THREE.Vector3() : bounds.getCenter(new THREE.Vector3());
        const size = bounds.isEmpty() ? new THREE.Vector3(2, 2, 2) : bounds.getSize(new THREE.Vector3());
        const radius = Math.max(size.length() / 2, 1);
        const cam = (view.camera ?? {}) as Rec;
        const camera = new THREE.PerspectiveCamera(fieldOfView(cam.fovDegrees), 1, Math.max(radius / 100, 0.01), Math.max(radius * 100, 1000));
        const target = numbers3(cam.target) ? new THREE.Vector3(...numbers3(cam.target)!) : centre;
        const position = numbers3(cam.position) ? new THREE.Vector3(...numbers3(cam.position)!) : target.clone().add(new THREE.Vector3(1.6, 1.2, 1.6).multiplyScalar(radius));
        camera.position.copy(position);
        const controls = new OrbitControls(camera, canvas);
        controls.enableDamping = true;
        controls.dampingFactor = 0.08;
        controls.enablePan = true;
        controls.target.copy(target);
        let frame = 0;
        const loop = () => {
          const w = box.current?.clientWidth || 640;
          const h = box.current?.clientHeight || 360;
          if (canvas.width !== Math.round(w * renderer.getPixelRatio())) {
            renderer.setSize(w, h, false);
            camera.aspect = w / h;
            camera.updateProjectionMatrix();
          }
          controls.update();
          renderer.render(scene, camera);
          frame = requestAnimationFrame(loop);
        };
        loop();
        setPhase({ state: 'ready', text: '' });
        stop = () => {
          cancelAnimationFrame(frame);
          controls.dispose();
          renderer.dispose();
          canvas.remove();
        };
      } catch (e) {
        if (live) setPhase({ state: 'error', text: (e instanceof Error && e.message) || '3D model could not be loaded.' });
      }
    })();
    return () => {
      live = false;
      stop();
    };
  }, [data, model?.error]);
  const caption = str(file?.label) || str(model?.label) || str(view.label) || '3D model';
  const details = [str(model?.path), str(model?.mediaType), typeof model?.sizeBytes === 'number' ? sizeText(model.sizeBytes) : ''].filter(Boolean).join(' · ');
  const posterUrl = str(poster?.dataUrl).startsWith('data:image/') ? str(poster?.dataUrl) : '';
  return (
    <figure class="model-viewer" data-phase={phase.state}>
      <div class="model-stage">
        <div ref={box} class="model-canvas" />
        {phase.state !== 'ready' && (
          <div class="model-overlay">
            {posterUrl && <img src={posterUrl} alt="" />}
            <span>{phase.state === 'error' ? '3D preview unavailable' : 'Loading 3D preview'}</span>
            <small>{phase.text}</small>
          </div>
        )}
      </div>
      <figcaption>
        <strong>{caption}</strong>
        {details && <span class="row-sub">{details}</span>}
        {file?.exists === true && onOpen && <button type="button" class="button ghost" onClick={onOpen}>Open model file</button>}
        {file?.exists === true && onDownload && <button type="button" class="button ghost" onClick={onDownload}>Download model file</button>}
      </figcaption>
    </figure>
  );
}
