"""Operations on the GPU give the CPU's bytes: the first road (invert and the
channel-op invert on 8-bit L, LA, RGB and RGBA, as far as the Python fronts
take those modes) against the CPU, in fresh processes so that the GPU is
active only there. A lone invert runs on the image's own bytes; the
channel-op invert and batches of several operations take the road's
transport words."""
import json

from test_gpu_device import cpu_and_gpu, run_child

DIFFERENTIAL = """
    import hashlib, json, random
    import _core_parallel as m

    gpu = GPU_ACTIVE
    if gpu:
        m.enable_backend("gpu")
    m.set_pipeline_telemetry(True)
    m.set_gpu_shader_coverage(True)
    rng = random.Random(72)
    out = []
    for mode in ("L", "LA", "RGB", "RGBA"):
        for w, h in ((1, 1), (7, 3), (17, 5), (33, 4)):
            data = bytes(rng.randrange(256) for _ in range(w * h * len(mode)))
            im = m.Image.frombytes(mode, (w, h), data)
            for name in ("ops_invert", "chops_invert"):
                try:
                    res = getattr(m, name)(im)
                except OSError as e:  # refused by the front, before any back end
                    out.append([name, mode, str(e)])
                    continue
                raw = res.tobytes_unpacked()
                t = m.take_pipeline_telemetry()
                out.append([name, mode, w, h, res.mode, hashlib.sha256(raw).hexdigest(),
                            t["actual_backend"], t["dispatch_count"]])
    # An "I" image is not the road's: it stays on the host.
    i = m.Image.frombytes("I", (3, 1), bytes(range(12)))
    raw = m.ops_invert(i).tobytes_unpacked()
    t = m.take_pipeline_telemetry()
    out.append(["I", raw.hex(), t["actual_backend"], t["fallback_reason"]])
    print(json.dumps(out))
    print(json.dumps(m.take_gpu_shader_coverage()))
"""


def differential(gpu):
    lines = run_child(DIFFERENTIAL.replace("GPU_ACTIVE", str(gpu)))
    return json.loads(lines[0]), json.loads(lines[1])


def test_invert_on_the_gpu_gives_the_cpu_bytes_and_names_its_shaders():
    cpu, cpu_coverage = differential(False)
    gpu, coverage = differential(True)
    assert cpu_coverage == []
    assert len(gpu) == len(cpu) == 33
    # The front refuses LA and RGBA for ops_invert; chops_invert takes all four.
    assert [c for c in cpu if len(c) == 3] == (
        [["ops_invert", "LA", "not supported for mode LA"]] * 4 +
        [["ops_invert", "RGBA", "not supported for mode RGBA"]] * 4)
    for c, g in zip(cpu[:-1], gpu[:-1]):
        if len(c) == 3:
            assert g == c
            continue
        assert g[:6] == c[:6], g  # same mode and bytes
        assert c[6] == "cpu"
        assert (g[6], g[7]) == ("gpu", 1), g
    # Invert on "I" is computed on the host either way, with the same bytes:
    # the logical mode admits no point operation.
    assert gpu[-1][:3] == cpu[-1][:3]
    assert gpu[-1][2] == "cpu"
    assert gpu[-1][3] == "GPU logical-mode operation contract is not proven"
    # Workgroups of 16 x 16 pixels: 1 + 1 + 2 + 3 per mode; the native
    # invert has rows of up to 1024 words, 16 x 16 words a workgroup: 1, 6,
    # 22 and 33 words of L, 1, 16, 64 and 99 words of RGB.
    assert coverage == [
        {"variant_name": "InvertChops", "shader_file": "invert_chops.wgsl", "dispatches": 16,
         "workgroups": 28},
        {"variant_name": "InvertNativeBytes", "shader_file": "solarize.wgsl", "dispatches": 8,
         "workgroups": 1 + 1 + 2 + 3 + 1 + 1 + 4 + 7},
    ]


def test_chained_inverts_run_as_one_batch_and_compile_once():
    lines = run_child("""
        import logging
        import _core_parallel as m

        compiled = []
        class Keep(logging.Handler):
            def emit(self, record):
                if "compiling shader on first use" in record.getMessage():
                    compiled.append(record.getMessage())
        lg = logging.getLogger("compute.gpu")
        lg.setLevel(logging.DEBUG)
        lg.addHandler(Keep())

        m.enable_backend("gpu")
        m.set_pipeline_telemetry(True)
        im = m.Image.frombytes("RGB", (5, 2), bytes(range(30)))
        for _ in range(3):
            twice = m.chops_invert(m.ops_invert(im))
            print(twice.tobytes_unpacked() == im.tobytes_unpacked())
        t = m.take_pipeline_telemetry()
        r = t["resource"]
        print(t["actual_backend"], t["operation_count"], t["dispatch_count"],
              r["upload_bytes"], r["readback_bytes"])
        print(compiled)
    """)
    # One upload and one readback of the 10 pixels; the two inverts fold into
    # one table, one dispatch, its shader compiled on its first use only.
    assert lines == ["True"] * 3 + [
        "gpu 2 1 40 40",
        "['[GPU] compiling shader on first use: Eval']"]


BOUNDARIES = """
    import hashlib, json, random
    import _core_parallel as m

    if GPU_ACTIVE:
        m.enable_backend("gpu")
    m.set_pipeline_telemetry(True)
    rng = random.Random(73)
    out = []
    # Widths either side of 16-pixel workgroups and of 1024-sample packed words.
    for mode in ("L", "RGB"):
        for w, h in ((15, 3), (17, 2), (1023, 1), (1025, 3), (16, 17)):
            data = bytes(rng.randrange(256) for _ in range(w * h * len(mode)))
            im = m.Image.frombytes(mode, (w, h), data)
            for inverts in (1, 2, 3):
                res = im
                for _ in range(inverts):
                    res = m.ops_invert(res)
                raw = res.tobytes_unpacked()
                t = m.take_pipeline_telemetry()
                out.append([mode, w, h, inverts, hashlib.sha256(raw).hexdigest(),
                            t["actual_backend"], t["dispatch_count"]])
    print(json.dumps(out))
"""


def test_invert_around_workgroup_boundaries_matches_the_cpu_in_one_dispatch():
    cpu, gpu = (rows[0] for rows in cpu_and_gpu(BOUNDARIES))
    assert len(gpu) == len(cpu) == 30
    for c, g in zip(cpu, gpu):
        assert g[:5] == c[:5], g  # identical bytes
        assert g[5] == "gpu", g
        assert g[6] == 1, g  # a run of inverts folds into one table


GENERAL_ROAD = """
    import hashlib, json, random
    import _core_parallel as m

    gpu = GPU_ACTIVE
    if gpu:
        m.enable_backend("gpu")
    m.set_pipeline_telemetry(True)
    m.set_gpu_shader_coverage(True)
    rng = random.Random(77)
    calls = (("ops_invert", lambda im: m.ops_invert(im)),
             ("chops_invert", lambda im: m.chops_invert(im)),
             ("chops_constant", lambda im: m.chops_constant(im, 77)),
             ("chops_duplicate", lambda im: m.chops_duplicate(im)))
    out = []
    for mode in ("L", "LA", "RGB", "RGBA"):
        for w, h in ((1, 1), (5, 1), (37, 23), (1023, 3)):
            data = bytes(rng.randrange(256) for _ in range(w * h * len(mode)))
            im = m.Image.frombytes(mode, (w, h), data)
            for name, call in calls:
                try:
                    res = call(im)
                except OSError as e:  # refused by the front, before any back end
                    out.append([name, mode, str(e)])
                    continue
                raw = res.tobytes_unpacked()
                t = m.take_pipeline_telemetry()
                out.append([name, mode, w, h, res.mode, hashlib.sha256(raw).hexdigest(),
                            t["actual_backend"]])
    print(json.dumps(out))
    print(json.dumps(sorted(c["shader_file"] for c in m.take_gpu_shader_coverage())))
"""


def test_constant_and_duplicate_join_invert_on_the_general_road():
    (cpu, cpu_files), (gpu, files) = cpu_and_gpu(GENERAL_ROAD)
    assert cpu_files == []
    assert len(gpu) == len(cpu) == 64
    for c, g in zip(cpu, gpu):
        if len(c) == 3:
            assert g == c
            continue
        assert g[:6] == c[:6], g  # same mode and bytes
        assert (c[6], g[6]) == ("cpu", "gpu"), g
    # A lone invert or duplicate runs on the stored bytes (invert through the
    # solarize shader at threshold 0).
    assert files == ["constant.wgsl", "duplicate.wgsl", "invert_chops.wgsl", "solarize.wgsl"]


def test_invert_then_duplicate_is_one_chunk_of_two_dispatches():
    lines = run_child("""
        import json, random
        import _core_parallel as m

        rng = random.Random(1)
        im = m.Image.frombytes("RGB", (640, 480), bytes(rng.randrange(256)
                                                        for _ in range(640 * 480 * 3)))
        cpu = m.chops_duplicate(m.ops_invert(im)).tobytes_unpacked()
        m.enable_backend("gpu")
        m.set_pipeline_telemetry(True)
        m.set_gpu_shader_coverage(True)
        res = m.chops_duplicate(m.ops_invert(im))
        print(res.tobytes_unpacked() == cpu, res.mode)
        t = m.take_pipeline_telemetry()
        r = t["resource"]
        print(t["actual_backend"], t["dispatch_count"], r["upload_bytes"], r["readback_bytes"])
        print(json.dumps(m.take_gpu_shader_coverage()))
    """)
    assert lines[0] == "True RGB"
    assert lines[1] == "gpu 2 %d %d" % (640 * 480 * 4, 640 * 480 * 4)
    # 40 x 30 workgroups of 16 x 16 pixels each.
    assert json.loads(lines[2]) == [
        {"variant_name": "Duplicate", "shader_file": "duplicate.wgsl", "dispatches": 1,
         "workgroups": 1200},
        {"variant_name": "Invert", "shader_file": "invert.wgsl", "dispatches": 1,
         "workgroups": 1200},
    ]


def test_a_long_batch_runs_in_chunks_with_one_upload_and_one_readback():
    lines = run_child("""
        import _core_parallel as m

        im = m.Image.frombytes("RGBA", (9, 7), bytes(range(252)))
        def chain():
            res = im
            for i in range(301):
                res = m.chops_invert(res) if i % 2 else m.chops_duplicate(res)
            return res.tobytes_unpacked()
        cpu = chain()
        m.enable_backend("gpu")
        m.set_pipeline_telemetry(True)
        print(chain() == cpu)
        t = m.take_pipeline_telemetry()
        r = t["resource"]
        print(t["actual_backend"], t["operation_count"], t["dispatch_count"],
              r["upload_bytes"], r["readback_bytes"], r["parameter_bytes"])
    """)
    # Chunks of 256 and 45 operations share the ping-pong buffers: one upload,
    # one readback, and one 256-byte aligned parameter slice per operation.
    assert lines[0] == "True"
    assert lines[1] == "gpu 301 301 252 252 %d" % (301 * 256)


def test_a_lone_constant_uploads_nothing():
    lines = run_child("""
        import _core_parallel as m

        im = m.Image.frombytes("RGB", (7, 5), bytes(range(105)))
        cpu = m.chops_constant(im, 77).tobytes_unpacked()
        after_invert = m.chops_constant(m.ops_invert(im), 77).tobytes_unpacked()
        m.enable_backend("gpu")
        m.set_pipeline_telemetry(True)
        print(m.chops_constant(im, 77).tobytes_unpacked() == cpu)
        t = m.take_pipeline_telemetry()
        r = t["resource"]
        print(t["actual_backend"], r["upload_bytes"], r["readback_bytes"],
              r["full_frame_copy_count"])
        # After another operation the source is needed again.
        print(m.chops_constant(m.ops_invert(im), 77).tobytes_unpacked() == after_invert)
        r = m.take_pipeline_telemetry()["resource"]
        print(r["upload_bytes"], r["readback_bytes"])
    """)
    # 35 grey samples read back packed four to a word.
    assert lines[0] == "True"
    assert lines[1].split()[:3] == ["gpu", "0", "36"]
    assert lines[2] == "True"
    assert lines[3] == "140 36"


def test_a_shared_second_image_is_packed_and_uploaded_once():
    lines = run_child("""
        import random
        import _core_parallel as m

        rng = random.Random(6)
        a, b = (m.Image.frombytes("RGBA", (20, 10), bytes(rng.randrange(256) for _ in range(800)))
                for _ in range(2))
        cpu = m.chops_lighter(m.chops_darker(a, b), b).tobytes_unpacked()
        m.enable_backend("gpu")
        m.set_pipeline_telemetry(True)
        print(m.chops_lighter(m.chops_darker(a, b), b).tobytes_unpacked() == cpu)
        t = m.take_pipeline_telemetry()
        r = t["resource"]
        print(t["actual_backend"], r["auxiliary_bytes"], r["upload_bytes"])
    """)
    assert lines[0] == "True"
    # b's 200 RGBA words, padded to the 256-byte storage alignment, once for
    # both operations; the source image is the only other upload.
    assert lines[1] == "gpu 1024 800"


def test_each_step_and_chunk_writes_its_debug_record():
    lines = run_child("""
        import logging
        import _core_parallel as m

        records = []
        class Keep(logging.Handler):
            def emit(self, record):
                text = record.getMessage()
                if text.startswith(("[GPU] batch_impl", "[GPU] submitted chunk", "[GPU] step=")):
                    records.append(text.split(" resources=")[0])
        lg = logging.getLogger("compute.gpu")
        lg.setLevel(logging.DEBUG)
        lg.addHandler(Keep())
        m.enable_backend("gpu")
        res = m.Image.frombytes("L", (3, 2), bytes(range(6)))
        # Inverts and mirrors in turn, so that no run folds into one table.
        for i in range(260):
            res = m.chops_invert(res) if i % 2 == 0 else m.ops_mirror(res)
        print(res.tobytes_unpacked() == bytes(range(6)))
        print(records)
    """)
    assert lines[0] == "True"
    assert eval(lines[1]) == [
        "[GPU] step=upload start output_only_constant=false native_luma16=false "
        "native_luma16_convert=false native_luma16_paste=false",
        "[GPU] step=upload done output_only_constant=false native_luma16=false",
        "[GPU] step=execute_batch_impl start",
        "[GPU] batch_impl: 260 ops, start dims 3x2",
        "[GPU] submitted chunk=1 ops=0..256",
        "[GPU] submitted chunk=2 ops=256..260",
        # 260 dispatches leave the image in the first buffer of the pair.
        "[GPU] step=execute_batch_impl done final=(3,2) is_a=true",
        "[GPU] step=readback start",
        "[GPU] step=readback done"]


CHANNEL_OPS = """
    import hashlib, json, random
    import _core_parallel as m

    if GPU_ACTIVE:
        m.enable_backend("gpu")
    m.set_pipeline_telemetry(True)
    m.set_gpu_shader_coverage(True)
    rng = random.Random(77)
    calls = [(n, ()) for n in ("chops_multiply", "chops_screen", "chops_darker", "chops_lighter",
                               "chops_difference", "chops_overlay", "chops_hard_light",
                               "chops_soft_light", "chops_add_modulo", "chops_subtract_modulo")]
    calls += [("chops_add", (2.0, 10)), ("chops_subtract", (0.5, -7))]
    out = []
    for mode in ("L", "LA", "RGB", "RGBA"):
        for w, h in ((1, 1), (5, 1), (37, 23), (1023, 3)):
            a, b = (m.Image.frombytes(mode, (w, h), bytes(rng.randrange(256)
                                                          for _ in range(w * h * len(mode))))
                    for _ in range(2))
            for name, args in calls:
                raw = getattr(m, name)(a, b, *args).tobytes_unpacked()
                t = m.take_pipeline_telemetry()
                out.append([name, mode, w, h, hashlib.sha256(raw).hexdigest(), t["actual_backend"]])
            # Multiply then Screen on one second image: one fused dispatch.
            raw = m.chops_screen(m.chops_multiply(a, b), b).tobytes_unpacked()
            t = m.take_pipeline_telemetry()
            out.append(["multiply+screen", mode, w, h, hashlib.sha256(raw).hexdigest(),
                        t["actual_backend"], t["dispatch_count"],
                        t["resource"]["fused_operation_count"]])
    print(json.dumps(out))
    print(json.dumps(sorted({c["shader_file"] for c in m.take_gpu_shader_coverage()})))
"""


def test_channel_operations_on_a_second_image_give_the_cpu_bytes():
    (cpu, _), (gpu, files) = cpu_and_gpu(CHANNEL_OPS)
    assert len(cpu) == len(gpu) == 4 * 4 * 13
    for c, g in zip(cpu, gpu):
        assert g[:5] == c[:5], g
        assert (c[5], g[5]) == ("cpu", "gpu"), g
        if g[0] == "multiply+screen":
            assert g[6:] == [1, 2], g
    assert "multiply_screen.wgsl" in files and "darker.wgsl" in files
