// What the browser page shows for a file no app of this computer opens: a
// log or other text in the page, and the file as a download.
import { useEffect, useState } from 'preact/hooks';
import { readProjectFile } from '../bridge/files';
import { fileOffer, showsAsText } from '../state/fileDialogs';
import { Dialog } from '../ui/Dialog';
import { downloadBlob } from '../state/opens';
import { failureText } from '../state/messages';

const kShownBytes = 1 << 20;

export function FileOfferDialog() {
  const offer = fileOffer.value;
  const [blob, setBlob] = useState<Blob | undefined>();
  const [shown, setShown] = useState('');
  const [error, setError] = useState('');
  useEffect(() => {
    setBlob(undefined);
    setShown('');
    setError('');
    if (!offer) return;
    let live = true;
    readProjectFile(offer.projectId, offer.area, offer.path)
      .then(async (b) => {
        if (!live) return;
        setBlob(b);
        if (showsAsText(offer.name)) {
          const t = await b.slice(0, kShownBytes).text();
          if (live) setShown(b.size > kShownBytes ? `${t}\n…` : t);
        }
      })
      .catch((e) => live && setError(failureText(e)));
    return () => {
      live = false;
    };
  }, [offer]);
  if (!offer) return null;
  const close = () => (fileOffer.value = undefined);
  const text = showsAsText(offer.name);
  return (
    <Dialog
      title={offer.name}
      description={text ? `${offer.message} Here is what it holds.` : `${offer.message} You can download it from here instead.`}
      onCancel={close}
      testId="file-offer"
      boxClass={text ? 'file-offer wide' : 'file-offer'}
      actions={
        <>
          <button type="button" class="button" onClick={close}>
            Close
          </button>
          <button type="button" class="button primary" data-autofocus disabled={!blob} onClick={() => blob && downloadBlob(blob, offer.name)}>
            Download
          </button>
        </>
      }
    >
      {error && (
        <p class="chooser-error" role="alert">
          {error}
        </p>
      )}
      {text && !error && (
        <pre class="file-offer-text" data-testid="file-offer-text" tabIndex={0}>
          {blob ? shown : 'Reading…'}
        </pre>
      )}
    </Dialog>
  );
}
