"""The nuvik tool's FITS files as independent readers see them: astropy reads the
header and data, fitsverify checks the format, numpy measures the pixels.

Usage: fits_files_check.py NUVIK_EXECUTABLE
"""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

import numpy as np
from astropy.io import fits
from astropy.time import Time

NUVIK = None


class Capture(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="nuvik-fits-")

    def tearDown(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def run_nuvik(self, *args, model=1, seed="7"):
        env = {k: v for k, v in os.environ.items() if not k.startswith("VANTOR_")}
        env["VANTOR_SIM_MODEL"] = str(model)
        if seed is not None:
            env["VANTOR_SIM_SEED"] = seed
        result = subprocess.run([NUVIK, "capture", "--simulate", *args], cwd=self.dir, env=env,
                                capture_output=True, text=True, timeout=120)
        self.assertEqual(result.returncode, 0, result.stderr)
        return result

    def capture(self, name, *args, **kwargs):
        self.run_nuvik("--output", name, *args, **kwargs)
        path = os.path.join(self.dir, name)
        verify = subprocess.run(["fitsverify", "-q", path], capture_output=True, text=True)
        # Catches a file that FITS readers would reject or warn about.
        self.assertIn("verification OK", verify.stdout, verify.stdout + verify.stderr)
        with fits.open(path) as hdus:
            return hdus[0].header, hdus[0].data.astype(np.float64)

    def test_light_frame_keywords(self):
        """Catches missing or wrongly typed observing keywords, dates that disagree with
        each other, and user keywords written other than as given."""
        header, _ = self.capture("light.fits", "--exposure", "0.5", "--object", "M 42", "--filter", "Ha",
                                 "--telescope", "Refractor 80/480", "--observer", "A. Observer",
                                 "--keyword", "AIRMASS=1.21", "--keyword", "focus=1200",
                                 "--keyword", "GUIDED=T", "--keyword", "SITE=La Palma's roof",
                                 "--keyword", "HISTORY=flat-fielded later")
        self.assertEqual(header["OBJECT"], "M 42")
        self.assertEqual(header["FILTER"], "Ha")
        self.assertEqual(header["TELESCOP"], "Refractor 80/480")
        self.assertEqual(header["OBSERVER"], "A. Observer")
        self.assertEqual(header["AIRMASS"], 1.21)
        self.assertIs(type(header["FOCUS"]), int)
        self.assertIs(header["GUIDED"], True)
        self.assertEqual(header["SITE"], "La Palma's roof")
        self.assertIn("flat-fielded later", str(header["HISTORY"]))
        self.assertEqual(header["BUNIT"], "adu")
        self.assertEqual(header["TIMESYS"], "UTC")
        start = Time(header["DATE-OBS"], scale="utc")
        end = Time(header["DATE-END"], scale="utc")
        self.assertAlmostEqual(header["MJD-OBS"], start.mjd, places=7)
        self.assertAlmostEqual((end - start).sec, header["EXPTIME"], places=3)
        self.assertEqual(header["SATURATE"], 65535)
        self.assertAlmostEqual(header["EGAIN"], 0.789, places=4)
        self.assertEqual(header["RDNOISE"], 4.0)
        for key in ("CCD-TEMP", "ENDTEMP", "COOLPOWR"):
            self.assertIn(key, header)

    def test_fast_colour_frames_have_no_mosaic(self):
        """Catches Bayer keywords on fast-readout colour frames, whose row pairs mix the
        mosaic's colours, and fast frames that do not say what their pixels are."""
        header, data = self.capture("fast.fits", "--fast", "--exposure", "0.5", model=2)
        self.assertEqual(data.shape, (582, 752))
        for key in ("BAYERPAT", "XBAYROFF", "YBAYROFF"):
            self.assertNotIn(key, header)
        self.assertEqual(header["READOUTM"], "fast")
        self.assertIs(header["ROWPAIRS"], True)
        self.assertEqual(header["ROWSHIFT"], 0.5)
        header, _ = self.capture("colour.fits", "--exposure", "0.5", model=2)
        self.assertEqual(header["BAYERPAT"], "RGGB")

    def test_overscan_display_sections(self):
        """Catches BIASSEC or DATASEC that do not frame the strip and the active area of
        an overscan-display frame: under a flat panel the data section is lit up to its
        edge, the rows and columns outside it and the bias section are not."""
        header, data = self.capture("show.fits", "--show-overscan", "--bin", "2", "--type", "flat",
                                    "--exposure", "0.2")
        self.assertEqual(data.shape, (298, 397))
        self.assertEqual(header["DATASEC"], "[2:377,7:297]")
        self.assertEqual(header["TRIMSEC"], "[2:377,7:297]")
        self.assertEqual(header["BIASSEC"], "[379:397,7:297]")
        bias = np.median(data[6:297, 378:397])
        self.assertLess(abs(bias - 1000), 10)
        lit = data[6:297, 1:377]
        self.assertGreater(lit.min(), bias + 3000)
        for outside in (data[5, 1:377], data[297, 1:377], data[6:297, 0]):
            self.assertLess(np.median(outside), bias + 50)

    def test_overscan_corrected_binned_frame(self):
        """Catches a binned overscan frame of the wrong size, or one without the bias
        level it keeps."""
        header, data = self.capture("corrected.fits", "--overscan", "--bin", "2", "--type", "bias")
        self.assertEqual(data.shape, (291, 376))
        self.assertIs(header["OVERSCAN"], True)
        self.assertLess(abs(header["OVSCBIAS"] - np.median(data)), 3)

    def test_egain_matches_photon_transfer_or_is_absent(self):
        """Catches an EGAIN that is not the gain the pixels show: at the converter's
        defaults it matches the photon-transfer gain of flats and biases within 10 %;
        after a gain change no nominal value is written."""
        frames = {}
        for name, kind, seconds in (("b1", "bias", "0"), ("b2", "bias", "0"), ("f1", "flat", "0.5"),
                                    ("f2", "flat", "0.5")):
            header, data = self.capture(name + ".fits", "--overscan", "--type", kind, "--exposure", seconds,
                                        seed=None)
            frames[name] = data[150:430, 190:560]

        def difference_variance(a, b):
            d = a - b
            d = d - d.mean(axis=1, keepdims=True)  # residual row bias is no pixel noise
            return d.var(ddof=1)

        signal = frames["f1"].mean() + frames["f2"].mean() - frames["b1"].mean() - frames["b2"].mean()
        gain = signal / (difference_variance(frames["f1"], frames["f2"]) -
                         difference_variance(frames["b1"], frames["b2"]))
        self.assertLess(abs(gain - header["EGAIN"]) / header["EGAIN"], 0.1, gain)

        changed, _ = self.capture("changed.fits", "--gain", "249", "--exposure", "0.1")
        self.assertEqual(changed["GAIN"], 249)
        self.assertNotIn("EGAIN", changed)

    def test_calibration_frames_see_their_light(self):
        """Catches darks that show the sky and flats that show stars: the tool sets the
        simulated camera's light from the frame type."""
        _, light = self.capture("light.fits", "--exposure", "1")
        _, dark = self.capture("dark.fits", "--type", "dark", "--exposure", "1")
        _, flat = self.capture("flat.fits", "--type", "flat", "--exposure", "0.5")
        # The 44th brightest pixel: above the sensor's dozen hot pixels.
        top = lambda frame: np.percentile(frame, 99.99)
        self.assertGreater(top(light) - np.median(light), 2000)
        self.assertLess(top(dark) - np.median(dark), 60)
        self.assertLess(abs(np.median(dark) - 1000), 5)
        self.assertGreater(np.median(flat), 1000 + 8000)
        self.assertLess(top(flat) / np.median(flat), 1.15)

    def test_noise_differs_between_runs_unless_seeded(self):
        """Catches noise that repeats from run to run, and a seed that does not repeat it."""
        _, a = self.capture("a.fits", "--type", "bias", seed=None)
        _, b = self.capture("b.fits", "--type", "bias", seed=None)
        _, c = self.capture("c.fits", "--type", "bias", seed="42")
        _, d = self.capture("d.fits", "--type", "bias", seed="42")
        self.assertFalse(np.array_equal(a, b))
        self.assertTrue(np.array_equal(c, d))


if __name__ == "__main__":
    NUVIK = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)
