"""
Exports for a GIS
=================

A run written as the files a GIS opens, and read back with the GIS
libraries themselves: the tidal strait's oil after a day as a GeoTIFF
raster (rasterio), and the cells holding oil as polygons in GeoJSON
(geopandas). The strait's map has latitude and longitude in its file, so the
files are in EPSG:4326, north up, whichever way the map's rows run.
"""

import pathlib
import tempfile

import geopandas
import numpy as np
import rasterio
from matplotlib.colors import ListedColormap
from matplotlib.figure import Figure

import brinelark_tools
from brinelark_tools.export import export

# The examples' folder holds this script's: the gallery runs it from its
# own folder, without __file__.
HERE = pathlib.Path(__file__).parent if "__file__" in globals() else pathlib.Path.cwd()
EXAMPLES = HERE.resolve().parent

out = pathlib.Path(tempfile.mkdtemp())
tidal = brinelark_tools.Scenario.load(EXAMPLES / "tidal" / "tidal.toml")
brinelark_tools.record(tidal, out / "run.nc", progress=False)

raster = export(out / "run.nc", out / "oil.tif")  # particles per cell, the last output time
polygons = export(out / "run.nc", out / "oil.geojson")  # the cells holding any oil
print(raster.name, polygons.name)

# %%
# The raster as rasterio reads it: one band per output time written, land
# as nodata, with the map's coordinate system and geotransform.

with rasterio.open(raster) as tif:
    print(tif.crs, tif.count, "band(s) of", tif.height, "x", tif.width)
    oil = tif.read(1, masked=True)
    left, bottom, right, top = tif.bounds

# %%
# The vector layer as geopandas reads it, drawn over the raster (land, the
# raster's nodata, in tan). The axes are longitude and latitude.

layer = geopandas.read_file(polygons)
print(layer.drop(columns="geometry").T)

figure = Figure(figsize=(9, 4.4), layout="constrained")
ax = figure.add_subplot()
extent = (left, right, bottom, top)
ax.imshow(np.where(oil.mask, 1.0, 0.0), extent=extent, cmap=ListedColormap(["aliceblue", "tan"]))
shown = ax.imshow(np.ma.masked_equal(oil, 0), extent=extent, cmap="YlOrBr")
layer.boundary.plot(ax=ax, color="k", linewidth=0.6)
ax.set_xlabel("longitude")
ax.set_ylabel("latitude")
ax.set_title("oil after a day: the GeoTIFF, and the GeoJSON outline of the oiled cells")
figure.colorbar(shown, ax=ax, label="particles in the cell")
