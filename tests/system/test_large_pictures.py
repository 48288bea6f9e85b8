"""A picture so large and detailed that encoding it takes minutes: apart from the other decoding tests, so that it
runs beside them."""

import io

from PIL import Image

from tests.support.program import measures_peak_memory
from tests.system.test_decoding_memory import archive, noise_jpeg, serving_one_recording  # noqa: F401


@measures_peak_memory
def test_a_large_detailed_picture_is_answered_as_webp_within_the_budget(make_program, archive):
    # So many macroblocks of noise need more than the encoder's first partition holds for their modes. Decoded
    # 484 MiB, with the WebP encoder's pictures some 1,290 MiB.
    budget_mb = 1400
    program, client, path = serving_one_recording(make_program, archive, "farbe.jpg", noise_jpeg(13000, 13000),
                                                  budget_mb)
    program.reset_peak()
    before = program.status("VmRSS")

    answer = client.get("/patient/api/get_dicom_raw", params={"path": path, "format": "webp"}, timeout=600)
    assert answer.status_code == 200, answer.text[:300]
    assert Image.open(io.BytesIO(answer.content)).size == (13000, 13000)
    assert program.status("VmHWM") - before < budget_mb << 10
